// Little-endian encode and decode of every structure the engine stores:
// the dictionary entries, the data and key file headers, the currency entry
// and the fields of key pages and slots.  Nothing is ever cast onto file
// bytes; every stored structure passes through these functions.
#pragma once

#include <cstdint>
#include <cstring>

namespace engine {

inline std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) |
         (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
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
  std::uint8_t flags;  // bit 0: keyed
};

struct OwnerRef {
  std::uint16_t next;
  std::uint16_t record_type;  // the set's owner
};

struct MemberRef {
  std::uint16_t next;
  std::uint16_t record_type;  // the set's member
  std::uint16_t sort_field;   // ordinal among the member's fields
  std::uint16_t flags;        // bit 0: sorted
};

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
// Data and key file headers (32 bytes at offset 0 of each file).
constexpr int kFileHeaderSize = 32;
constexpr int kFileNameSize = 12;
constexpr int kMaxKeys = 8;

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

inline void decode(const unsigned char* p, CurrencyEntry& c) {
  for (int k = 0; k < kMaxKeys; ++k) {
    c.key_pos[k].page = get16(p + 4 * k);
    c.key_pos[k].index = get16(p + 4 * k + 2);
  }
  c.current = get32(p + 32);
}
inline void encode(const CurrencyEntry& c, unsigned char* p) {
  for (int k = 0; k < kMaxKeys; ++k) {
    put16(p + 4 * k, c.key_pos[k].page);
    put16(p + 4 * k + 2, c.key_pos[k].index);
  }
  put32(p + 32, c.current);
}

// ---------------------------------------------------------------------------
// Key pages (512 bytes): prev, next, count, entry_size, flags, entries.
constexpr int kPageSize = 512;
constexpr int kPageHeaderSize = 10;
constexpr int kPageRoom = kPageSize - kPageHeaderSize;  // 502
constexpr int kMaxKeyLength = 247;                      // two entries a page
constexpr std::uint16_t kPageFull = 0x0001;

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
// Entry j (from 1): its RecordNumber, then the key value.
inline unsigned char* entry(unsigned char* pg, int j, int size) {
  return pg + kPageHeaderSize + (j - 1) * size;
}
inline const unsigned char* entry(const unsigned char* pg, int j, int size) {
  return pg + kPageHeaderSize + (j - 1) * size;
}
}  // namespace page

// ---------------------------------------------------------------------------
// Slots: data_offset, free_link, OwnerBlocks, MemberBlocks, data.
constexpr int kWorkBufferSize = 1024;
constexpr int kSlotPrefix = 6;
constexpr int kOwnerBlockSize = 8;
constexpr int kMemberBlockSize = 12;

namespace slot {
inline std::uint16_t data_offset(const unsigned char* s) { return get16(s); }
inline std::uint32_t free_link(const unsigned char* s) { return get32(s + 2); }
inline void set_data_offset(unsigned char* s, std::uint16_t v) { put16(s, v); }
inline void set_free_link(unsigned char* s, std::uint32_t v) { put32(s + 2, v); }
}  // namespace slot

}  // namespace engine
