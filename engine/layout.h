// Little-endian encode and decode of every structure the engine stores,
// and the one home of every stored code and size: the dictionary entries
// and their flag bits, the field type codes, the data and key file names
// and headers, the growth block of a data file, the currency entry, key
// pages and their flags, and the slot of a record with its owner and member
// blocks.  Nothing is ever cast onto file bytes; every stored structure
// passes through these functions, in the engine, the tools and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace engine {

inline std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// ---------------------------------------------------------------------------
// Dictionary file.
constexpr int kDictHeaderSize = 128;
constexpr int kRecordDescSize = 46;
constexpr int kOwnerRefSize = 4;
constexpr int kMemberRefSize = 8;
constexpr int kFieldDescSize = 40;
constexpr int kNameSize = 32;
constexpr int kMaxRecordTypes = 256;

struct DictHeader {
  unsigned char reserved[96];
  std::uint16_t record_count;
  std::uint16_t owner_ref_count;
  std::uint16_t member_ref_count;
  std::uint16_t field_count;
  char file_prefix[24];
};

struct RecordDesc {
  std::uint16_t first_owner_ref;
  std::uint16_t owner_ref_count;
  std::uint16_t first_member_ref;
  std::uint16_t member_ref_count;
  std::uint16_t first_field;
  std::uint16_t field_count;
  std::uint16_t data_length;
  char name[kNameSize];
};

struct FieldDesc {
  std::uint8_t type;
  std::uint16_t length;
  std::uint16_t reserved;
  char name[kNameSize];
  std::uint16_t key_number;
  std::uint8_t flags;  // kFieldKeyed
};

struct OwnerRef {
  std::uint16_t next;
  std::uint16_t record_type;  // the set's owner
};

struct MemberRef {
  std::uint16_t next;
  std::uint16_t record_type;  // the set's member
  std::uint16_t sort_field;   // ordinal among the member's fields
  std::uint16_t flags;        // kMemberSorted
};

// FieldDesc.flags: the field has a key (key_number names its chain).
constexpr std::uint8_t kFieldKeyed = 0x01;
// MemberRef.flags: the set keeps its members in order of sort_field.
constexpr std::uint16_t kMemberSorted = 0x0001;

inline bool is_keyed(const FieldDesc& f) { return (f.flags & kFieldKeyed) != 0; }
inline bool is_sorted(const MemberRef& m) { return (m.flags & kMemberSorted) != 0; }

// FieldDesc.type: the field type codes.  The two character codes hold text
// when the field is longer than one byte, else a signed or unsigned byte.
namespace field_type {
constexpr std::uint8_t kChar = 0x01;
constexpr std::uint8_t kUnsignedChar = 0x81;
constexpr std::uint8_t kShort = 0x02;
constexpr std::uint8_t kInt = 0x04;
constexpr std::uint8_t kUnsignedShort = 0x82;
constexpr std::uint8_t kUnsignedInt = 0x84;
constexpr std::uint8_t kLong = 0x08;
constexpr std::uint8_t kUnsignedLong = 0x88;
constexpr std::uint8_t kFloat = 0x10;
constexpr std::uint8_t kDouble = 0x20;
// The low bit, set in both character codes (and in no other known code): a
// key search that stops before an entry of such a field lands on that
// entry, one of any other field on the entry before it.
constexpr std::uint8_t kCharacterBit = 0x01;
}  // namespace field_type

inline bool is_character_code(std::uint8_t type) {
  return type == field_type::kChar || type == field_type::kUnsignedChar;
}
// A character field longer than one byte: its values compare as text.
inline bool is_text(const FieldDesc& f) { return is_character_code(f.type) && f.length > 1; }
inline bool lands_on_entry(std::uint8_t type) { return (type & field_type::kCharacterBit) != 0; }

inline void decode(const unsigned char* p, DictHeader& h) {
  std::memcpy(h.reserved, p, 96);
  h.record_count = get16(p + 96);
  h.owner_ref_count = get16(p + 98);
  h.member_ref_count = get16(p + 100);
  h.field_count = get16(p + 102);
  std::memcpy(h.file_prefix, p + 104, 24);
}
inline void encode(const DictHeader& h, unsigned char* p) {
  std::memcpy(p, h.reserved, 96);
  put16(p + 96, h.record_count);
  put16(p + 98, h.owner_ref_count);
  put16(p + 100, h.member_ref_count);
  put16(p + 102, h.field_count);
  std::memcpy(p + 104, h.file_prefix, 24);
}

inline void decode(const unsigned char* p, RecordDesc& r) {
  r.first_owner_ref = get16(p + 0);
  r.owner_ref_count = get16(p + 2);
  r.first_member_ref = get16(p + 4);
  r.member_ref_count = get16(p + 6);
  r.first_field = get16(p + 8);
  r.field_count = get16(p + 10);
  r.data_length = get16(p + 12);
  std::memcpy(r.name, p + 14, kNameSize);
}
inline void encode(const RecordDesc& r, unsigned char* p) {
  put16(p + 0, r.first_owner_ref);
  put16(p + 2, r.owner_ref_count);
  put16(p + 4, r.first_member_ref);
  put16(p + 6, r.member_ref_count);
  put16(p + 8, r.first_field);
  put16(p + 10, r.field_count);
  put16(p + 12, r.data_length);
  std::memcpy(p + 14, r.name, kNameSize);
}

inline void decode(const unsigned char* p, FieldDesc& f) {
  f.type = p[0];
  f.length = get16(p + 1);
  f.reserved = get16(p + 3);
  std::memcpy(f.name, p + 5, kNameSize);
  f.key_number = get16(p + 37);
  f.flags = p[39];
}
inline void encode(const FieldDesc& f, unsigned char* p) {
  p[0] = f.type;
  put16(p + 1, f.length);
  put16(p + 3, f.reserved);
  std::memcpy(p + 5, f.name, kNameSize);
  put16(p + 37, f.key_number);
  p[39] = f.flags;
}

inline void decode(const unsigned char* p, OwnerRef& o) {
  o.next = get16(p);
  o.record_type = get16(p + 2);
}
inline void encode(const OwnerRef& o, unsigned char* p) {
  put16(p, o.next);
  put16(p + 2, o.record_type);
}

inline void decode(const unsigned char* p, MemberRef& m) {
  m.next = get16(p);
  m.record_type = get16(p + 2);
  m.sort_field = get16(p + 4);
  m.flags = get16(p + 6);
}
inline void encode(const MemberRef& m, unsigned char* p) {
  put16(p, m.next);
  put16(p + 2, m.record_type);
  put16(p + 4, m.sort_field);
  put16(p + 6, m.flags);
}

// ---------------------------------------------------------------------------
// Data and key file names: the dictionary's file prefix (at most 4
// characters), the record type number in four digits, ".dat" or ".key";
// at most 12 characters.
constexpr int kFileNameSize = 12;
enum class FileKind { kData, kKey };

// Cutting a name to its buffer is meant here, so the compiler's warning
// about it is not wanted.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
inline const char* file_name_format(FileKind kind) {
  return kind == FileKind::kData ? "%s%4.4d.dat" : "%s%4.4d.key";
}
// The file name of record type t into out (NUL-terminated, cut to size);
// the length of the whole name, as snprintf gives it.
inline int file_name(const char* prefix, int t, FileKind kind, char* out, std::size_t size) {
  return std::snprintf(out, size, file_name_format(kind), prefix, t);
}
// The rollback journal beside the data and key files: the file prefix,
// then "JRNL.JNL"; at most 12 characters.  Into out as file_name does.
inline int journal_name(const char* prefix, char* out, std::size_t size) {
  return std::snprintf(out, size, "%sJRNL.JNL", prefix);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Data and key file headers (32 bytes at offset 0 of each file).
constexpr int kFileHeaderSize = 32;
constexpr int kMaxKeys = 8;

// A data file grows by whole blocks of zero bytes, appended when a new slot
// would reach past the last block: its size is always the header plus a
// multiple of the block.
constexpr int kGrowthBlockSize = 2048;
// The size of a data file holding `used` bytes of slots.
inline std::uint64_t data_file_size_for(std::uint64_t used) {
  const std::uint64_t b = static_cast<std::uint64_t>(kGrowthBlockSize);
  return static_cast<std::uint64_t>(kFileHeaderSize) + (used + b - 1) / b * b;
}

struct KeyFileHeader {
  char file_name[kFileNameSize];
  std::uint16_t next_page;
  std::uint16_t free_page;
  std::uint16_t first_page[kMaxKeys];
};

struct DataFileHeader {
  char file_name[kFileNameSize];
  std::uint32_t next_record;
  std::uint32_t free_record;
  std::uint16_t slot_length;
  unsigned char reserved[10];
};

inline void decode(const unsigned char* p, KeyFileHeader& h) {
  std::memcpy(h.file_name, p, kFileNameSize);
  h.next_page = get16(p + 12);
  h.free_page = get16(p + 14);
  for (int k = 0; k < kMaxKeys; ++k) h.first_page[k] = get16(p + 16 + 2 * k);
}
inline void encode(const KeyFileHeader& h, unsigned char* p) {
  std::memcpy(p, h.file_name, kFileNameSize);
  put16(p + 12, h.next_page);
  put16(p + 14, h.free_page);
  for (int k = 0; k < kMaxKeys; ++k) put16(p + 16 + 2 * k, h.first_page[k]);
}

inline void decode(const unsigned char* p, DataFileHeader& h) {
  std::memcpy(h.file_name, p, kFileNameSize);
  h.next_record = get32(p + 12);
  h.free_record = get32(p + 16);
  h.slot_length = get16(p + 20);
  std::memcpy(h.reserved, p + 22, 10);
}
inline void encode(const DataFileHeader& h, unsigned char* p) {
  std::memcpy(p, h.file_name, kFileNameSize);
  put32(p + 12, h.next_record);
  put32(p + 16, h.free_record);
  put16(p + 20, h.slot_length);
  std::memcpy(p + 22, h.reserved, 10);
}

// ---------------------------------------------------------------------------
// Currency (36 bytes as db_get_currency hands it out).
struct KeyPosition {
  std::uint16_t page;   // 0: never positioned
  std::uint16_t index;  // entry number from 1
};

struct CurrencyEntry {
  KeyPosition key_pos[kMaxKeys];
  std::uint32_t current;
};

// The current record of a stored currency entry, after the key positions.
namespace currency {
inline std::uint32_t current(const unsigned char* p) { return get32(p + 4 * kMaxKeys); }
inline void set_current(unsigned char* p, std::uint32_t v) { put32(p + 4 * kMaxKeys, v); }
}  // namespace currency

inline void decode(const unsigned char* p, CurrencyEntry& c) {
  for (int k = 0; k < kMaxKeys; ++k) {
    c.key_pos[k].page = get16(p + 4 * k);
    c.key_pos[k].index = get16(p + 4 * k + 2);
  }
  c.current = currency::current(p);
}
inline void encode(const CurrencyEntry& c, unsigned char* p) {
  for (int k = 0; k < kMaxKeys; ++k) {
    put16(p + 4 * k, c.key_pos[k].page);
    put16(p + 4 * k + 2, c.key_pos[k].index);
  }
  currency::set_current(p, c.current);
}

// ---------------------------------------------------------------------------
// Key pages (512 bytes): prev, next, count, entry_size, flags, entries.
constexpr int kPageSize = 512;
constexpr int kPageHeaderSize = 10;
constexpr int kPageRoom = kPageSize - kPageHeaderSize;  // 502
constexpr int kMaxKeyLength = 247;                      // two entries a page
// The page's flags word: bit 0 set while the page holds as many entries as
// it has room for.
constexpr std::uint16_t kPageFull = 0x0001;
// Taking an entry off a page clears the full flag with this mask, which
// clears the flags word's high byte as well: the stored word is rewritten
// that way, and files written so must stay byte for byte as they are.
constexpr std::uint16_t kPageClearFullMask = 0x00FE;

namespace page {
inline std::uint16_t prev(const unsigned char* pg) { return get16(pg + 0); }
inline std::uint16_t next(const unsigned char* pg) { return get16(pg + 2); }
inline std::uint16_t count(const unsigned char* pg) { return get16(pg + 4); }
inline std::uint16_t entry_size(const unsigned char* pg) { return get16(pg + 6); }
inline std::uint16_t flags(const unsigned char* pg) { return get16(pg + 8); }
inline void set_prev(unsigned char* pg, std::uint16_t v) { put16(pg + 0, v); }
inline void set_next(unsigned char* pg, std::uint16_t v) { put16(pg + 2, v); }
inline void set_count(unsigned char* pg, std::uint16_t v) { put16(pg + 4, v); }
inline void set_entry_size(unsigned char* pg, std::uint16_t v) { put16(pg + 6, v); }
inline void set_flags(unsigned char* pg, std::uint16_t v) { put16(pg + 8, v); }
inline bool is_full(const unsigned char* pg) { return (flags(pg) & kPageFull) != 0; }
inline void set_full(unsigned char* pg) { set_flags(pg, flags(pg) | kPageFull); }
inline void clear_full(unsigned char* pg) { set_flags(pg, flags(pg) & kPageClearFullMask); }
// Entry j (from 1): its RecordNumber, then the key value.
inline unsigned char* entry(unsigned char* pg, int j, int size) {
  return pg + kPageHeaderSize + (j - 1) * size;
}
inline const unsigned char* entry(const unsigned char* pg, int j, int size) {
  return pg + kPageHeaderSize + (j - 1) * size;
}
// Where page p (from 1) of a key file begins: right behind the file
// header, at p x 512 - 480.  The 32-bit form that the page transfers use,
// in which page 0 wraps to an offset that no key file reaches.
inline std::uint32_t offset(std::uint16_t p) {
  return static_cast<std::uint32_t>(p) * kPageSize - (kPageSize - kFileHeaderSize);
}
// The same in 64 bits, p from 1: also the length of a key file whose
// pages run up to page p, not including it.
inline std::uint64_t start(std::uint32_t p) {
  return kFileHeaderSize + std::uint64_t(p - 1) * kPageSize;
}
}  // namespace page

// ---------------------------------------------------------------------------
// Slots: data_offset, free_link, OwnerBlocks, MemberBlocks, data.
//
// A record type owns the sets of its MemberRefs and is a member of the sets
// of its OwnerRefs: its slot holds one 8-byte OwnerBlock per MemberRef (the
// set's first and last member), then one 12-byte MemberBlock per OwnerRef
// (owner, next and prev member), then the data.  A slot is never longer
// than a work buffer.
constexpr int kWorkBufferSize = 1024;
constexpr int kSlotPrefix = 6;
constexpr int kOwnerBlockSize = 8;
constexpr int kMemberBlockSize = 12;

namespace slot {
// Offset of the OwnerBlock of owner-side set k (0-based).
inline unsigned owner_block_offset(unsigned k) { return kSlotPrefix + kOwnerBlockSize * k; }
// Offset of the MemberBlock of member-side set j (0-based) in a slot with
// `owned` OwnerBlocks.
inline unsigned member_block_offset(unsigned owned, unsigned j) {
  return kSlotPrefix + kOwnerBlockSize * owned + kMemberBlockSize * j;
}
// Offset of the data of a record type: its stored data_offset.
inline unsigned data_offset_of(const RecordDesc& r) {
  return member_block_offset(r.member_ref_count, r.owner_ref_count);
}
// The slot length of a record type.
inline unsigned length_of(const RecordDesc& r) { return data_offset_of(r) + r.data_length; }

// Where slot n (from 1) of a data file with slots of `slot_length` bytes
// begins: right behind the file header.  In 64 bits, for the caller to
// check against the 32-bit offsets of a file.
inline std::uint64_t file_offset(std::uint32_t n, unsigned slot_length) {
  return kFileHeaderSize + std::uint64_t(n - 1) * slot_length;
}

inline std::uint16_t data_offset(const unsigned char* s) { return get16(s); }
inline std::uint32_t free_link(const unsigned char* s) { return get32(s + 2); }
inline void set_data_offset(unsigned char* s, std::uint16_t v) { put16(s, v); }
inline void set_free_link(unsigned char* s, std::uint32_t v) { put32(s + 2, v); }
}  // namespace slot

// An OwnerBlock (at slot::owner_block_offset): the first and last member.
namespace owner_block {
inline std::uint32_t first(const unsigned char* b) { return get32(b); }
inline std::uint32_t last(const unsigned char* b) { return get32(b + 4); }
inline void set_first(unsigned char* b, std::uint32_t v) { put32(b, v); }
inline void set_last(unsigned char* b, std::uint32_t v) { put32(b + 4, v); }
}  // namespace owner_block

// A MemberBlock (at slot::member_block_offset): the owner, the previous and
// the next member of its chain.
namespace member_block {
inline std::uint32_t owner(const unsigned char* b) { return get32(b); }
inline std::uint32_t prev(const unsigned char* b) { return get32(b + 4); }
inline std::uint32_t next(const unsigned char* b) { return get32(b + 8); }
inline void set_owner(unsigned char* b, std::uint32_t v) { put32(b, v); }
inline void set_prev(unsigned char* b, std::uint32_t v) { put32(b + 4, v); }
inline void set_next(unsigned char* b, std::uint32_t v) { put32(b + 8, v); }
}  // namespace member_block

}  // namespace engine
