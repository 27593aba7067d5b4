// The rollback journal's bytes: its magic and versions, the head every
// record starts with, each kind of record with its encoding and decoding,
// and both checksums.  The journal writer (journal_writer.h) and reader
// (journal_reader.h) are the only ones that touch a journal's bytes, and
// only through these.
//
//   journal  magic (8 bytes), then records one after another;
//   record   kind (1), zero (1), payload length (2), name (12, padded with
//            NULs), the kind's two numbers (4 each), payload, checksum (4)
//            of every byte of the record before it.  Numbers little-endian.
//
//   kind  name       first number       second number    payload
//   F     the file   length before      flags            the modification
//         touched    the transaction    (kFileCreated,   time before it
//                                       kFileHasTime)    (version 3)
//   B     the file   offset of the      byte count       the original bytes
//                    original bytes     (= payload)
//   D     the file   0                  its directory's  the directory of a
//         to delete                     length           file to delete after
//                                       (= payload)      the commit (an
//                                                        absolute host path)
//   P     as D: a deletion that an earlier commit could not make, carried
//         into the journals after it; made by any recovery, committed or
//         not
//   A     the file   its length before  byte count       the bytes to append
//                    these bytes        (= payload)      after the commit
//   K     -          0                  0                -  (committed)
//
// Versions, told by the magic:
//   VLJRNL01  checksums taken byte by byte; F records without payload.
//   VLJRNL02  checksums taken eight bytes at a time; F records without
//             payload.
//   VLJRNL03  as 02; an F record's payload holds the file's modification
//             time before the transaction (flag kFileHasTime).
//   VLJRNL04  as 03; a D record names its file and holds its directory
//             (before: the path to delete, as the writer's folder and drive
//             mappings took it, which no recovery can trust); P records.
// Journals are written in the last version; recovery reads them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/layout.h"
#include "platform/dos.h"

namespace engine {

// The checksum that ends each record (versions 2 and 3), over the record's
// bytes before it: eight bytes at a time.
std::uint32_t journal_record_sum(const unsigned char* bytes, std::size_t count);

namespace journal {

// The checksum of version 1 journals: byte by byte.
std::uint32_t bytewise_sum(const unsigned char* bytes, std::size_t count);

constexpr std::size_t kMagicSize = 8;
constexpr unsigned char kMagic[kMagicSize] = {'V', 'L', 'J', 'R', 'N', 'L', '0', '4'};
constexpr unsigned char kMagicV3[kMagicSize] = {'V', 'L', 'J', 'R', 'N', 'L', '0', '3'};
constexpr unsigned char kMagicV2[kMagicSize] = {'V', 'L', 'J', 'R', 'N', 'L', '0', '2'};
constexpr unsigned char kMagicV1[kMagicSize] = {'V', 'L', 'J', 'R', 'N', 'L', '0', '1'};

enum class Version { None, Bytewise, NoTimes, Times, Current };

// The version a journal's first bytes name; None for no magic (a journal
// made void by its commit, or cut before it was written).
inline Version version_of(const unsigned char* magic) {
  if (std::memcmp(magic, kMagic, kMagicSize) == 0) return Version::Current;
  if (std::memcmp(magic, kMagicV3, kMagicSize) == 0) return Version::Times;
  if (std::memcmp(magic, kMagicV2, kMagicSize) == 0) return Version::NoTimes;
  if (std::memcmp(magic, kMagicV1, kMagicSize) == 0) return Version::Bytewise;
  return Version::None;
}

// The checksum a journal of version v ends its records with.
inline std::uint32_t record_sum(Version v, const unsigned char* bytes, std::size_t count) {
  return v == Version::Bytewise ? bytewise_sum(bytes, count) : journal_record_sum(bytes, count);
}

constexpr std::size_t kNameSize = 12;
constexpr std::size_t kHeadSize = 24;
constexpr std::size_t kSumSize = 4;
// The longest payload: a block of original bytes or of bytes to append.
constexpr std::size_t kMaxPayload = 4096;
constexpr std::size_t kMaxRecord = kHeadSize + kMaxPayload + kSumSize;
// The longest path a D record holds (its NUL not stored).
constexpr std::size_t kPathSize = 128;

// Record kinds.
constexpr char kFileRecord = 'F';
constexpr char kBytesRecord = 'B';
constexpr char kDeleteRecord = 'D';
constexpr char kAppendRecord = 'A';
constexpr char kCommitRecord = 'K';
constexpr char kPendingRecord = 'P';

inline bool known_kind(char kind) {
  return kind == kFileRecord || kind == kBytesRecord || kind == kDeleteRecord ||
         kind == kAppendRecord || kind == kCommitRecord || kind == kPendingRecord;
}

// Where the head's fields lie.
namespace field {
constexpr std::size_t kKind = 0;
constexpr std::size_t kZero = 1;
constexpr std::size_t kLength = 2;
constexpr std::size_t kName = 4;
constexpr std::size_t kFirst = 16;   // the kind's first number
constexpr std::size_t kSecond = 20;  // the kind's second number
}  // namespace field

// A record as the reader gives it, checked against its checksum: its head
// and its payload (in the reader's buffer).  Its numbers mean what its
// kind says; the decode functions below give them their names.
struct Record {
  char kind = 0;
  char name[kNameSize + 1] = {};
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  const unsigned char* payload = nullptr;
  std::size_t length = 0;  // payload bytes
};

// The head of the record at r, as written: whether its zero byte is zero,
// and its payload length.
inline bool head_zero_ok(const unsigned char* r) { return r[field::kZero] == 0; }
inline std::size_t head_length(const unsigned char* r) { return get16(r + field::kLength); }

inline void decode_head(const unsigned char* r, Record& out) {
  out.kind = static_cast<char>(r[field::kKind]);
  out.length = head_length(r);
  std::memcpy(out.name, r + field::kName, kNameSize);
  out.name[kNameSize] = '\0';
  out.first = get32(r + field::kFirst);
  out.second = get32(r + field::kSecond);
}

// A record of `kind` encoded at r (room for kHeadSize + length + kSumSize
// bytes): head, payload, checksum.  The size it takes.
inline std::size_t encode_record(unsigned char* r, char kind, const char* name, std::uint32_t first,
                                 std::uint32_t second, const unsigned char* payload,
                                 std::size_t length) {
  std::memset(r, 0, kHeadSize);
  r[field::kKind] = static_cast<unsigned char>(kind);
  put16(r + field::kLength, static_cast<std::uint16_t>(length));
  std::memcpy(r + field::kName, name, strnlen(name, kNameSize));
  put32(r + field::kFirst, first);
  put32(r + field::kSecond, second);
  if (length > 0) std::memcpy(r + kHeadSize, payload, length);
  put32(r + kHeadSize + length, journal_record_sum(r, kHeadSize + length));
  return kHeadSize + length + kSumSize;
}

// ---------------------------------------------------------------------------
// F: a file the transaction touched.

constexpr std::uint32_t kFileCreated = 1;  // made by the transaction: deleted by a rollback
constexpr std::uint32_t kFileHasTime = 2;  // the payload holds the time (version 3)
// The payload in version 3: the modification time's seconds (8) and
// nanoseconds (4).
constexpr std::size_t kFileTimeSize = 12;

struct FileRecord {
  char name[kNameSize + 1] = {};
  std::uint32_t original = 0;  // length before the transaction
  bool created = false;
  bool has_time = false;
  dos::FileTime time;  // modification time before the transaction
};

inline std::size_t encode_file(unsigned char* r, const FileRecord& f) {
  unsigned char payload[kFileTimeSize];
  std::size_t length = 0;
  if (f.has_time) {
    const auto seconds = static_cast<std::uint64_t>(f.time.seconds);
    put32(payload, static_cast<std::uint32_t>(seconds));
    put32(payload + 4, static_cast<std::uint32_t>(seconds >> 32));
    put32(payload + 8, f.time.nanoseconds);
    length = kFileTimeSize;
  }
  const std::uint32_t flags = (f.created ? kFileCreated : 0) | (f.has_time ? kFileHasTime : 0);
  return encode_record(r, kFileRecord, f.name, f.original, flags, payload, length);
}

// An F record read back; journals before version 3 hold no times, and a
// time with nanoseconds out of range is taken for none.
inline FileRecord decode_file(const Record& r, Version v) {
  FileRecord f;
  std::memcpy(f.name, r.name, sizeof f.name);
  f.original = r.first;
  f.created = (r.second & kFileCreated) != 0;
  if ((v == Version::Times || v == Version::Current) && (r.second & kFileHasTime) != 0 &&
      r.length == kFileTimeSize) {
    const unsigned char* p = r.payload;
    const std::uint64_t seconds = get32(p) | std::uint64_t(get32(p + 4)) << 32;
    f.time.seconds = static_cast<std::int64_t>(seconds);
    f.time.nanoseconds = get32(p + 8);
    f.has_time = f.time.nanoseconds <= 999999999u;
  }
  return f;
}

// ---------------------------------------------------------------------------
// B: original bytes of a file, before their first overwrite.

struct BytesRecord {
  const char* name = nullptr;  // the file
  std::uint32_t offset = 0;
  const unsigned char* bytes = nullptr;
  std::size_t count = 0;
};

inline std::size_t encode_bytes(unsigned char* r, const BytesRecord& b) {
  return encode_record(r, kBytesRecord, b.name, b.offset, static_cast<std::uint32_t>(b.count),
                       b.bytes, b.count);
}

// A B or A record as written: of its kind, with bytes whose count its
// second number gives.
inline bool counted_bytes(const Record& r, char kind) {
  return r.kind == kind && r.second == r.length && r.length != 0;
}

// False for a B record whose count is not its payload's (none written so).
inline bool decode_bytes(const Record& r, BytesRecord& out) {
  if (!counted_bytes(r, kBytesRecord)) return false;
  out = {r.name, r.first, r.payload, r.length};
  return true;
}

// ---------------------------------------------------------------------------
// D: a file to delete once the transaction has committed; P: one that an
// earlier commit could not delete.  Both name the file and hold its
// directory.
struct DeleteRecord {
  char name[kNameSize + 1] = {};
  char directory[kPathSize] = {};  // NUL-terminated
};
inline std::size_t encode_delete(unsigned char* r, char kind, const char* directory,
                                 std::size_t length, const char* name) {
  return encode_record(r, kind, name, 0, static_cast<std::uint32_t>(length),
                       reinterpret_cast<const unsigned char*>(directory), length);
}
// A D or P record of version 4 read back; false for one that holds no
// directory as written (a length that is not its payload's, too long, or a
// NUL inside).  The judge (journal_check.h) tells whether it may be made.
inline bool decode_delete(const Record& r, DeleteRecord& out) {
  if ((r.kind != kDeleteRecord && r.kind != kPendingRecord) || r.length == 0 ||
      r.length >= kPathSize || r.second != r.length)
    return false;
  std::memcpy(out.name, r.name, sizeof out.name);
  std::memcpy(out.directory, r.payload, r.length);
  out.directory[r.length] = '\0';
  return std::strlen(out.directory) == r.length;
}

// ---------------------------------------------------------------------------
// A: bytes to append to a file once the transaction has committed.

struct AppendRecord {
  const char* name = nullptr;  // the file
  std::uint32_t before = 0;    // the file's length before these bytes
  const unsigned char* bytes = nullptr;
  std::size_t count = 0;
};

inline std::size_t encode_append(unsigned char* r, const AppendRecord& a) {
  return encode_record(r, kAppendRecord, a.name, a.before, static_cast<std::uint32_t>(a.count),
                       a.bytes, a.count);
}

// False for an A record whose count is not its payload's (none written so).
inline bool decode_append(const Record& r, AppendRecord& out) {
  if (!counted_bytes(r, kAppendRecord)) return false;
  out = {r.name, r.first, r.payload, r.length};
  return true;
}

// The A record that journals hold now carries no bytes (they wait in the
// pending file, engine/pending_appends.h): a file the transaction appends
// to, with its length before the appends; under the pending file's own name,
// the count of its appends delivered before the transaction.
struct AppendMark {
  const char* name = nullptr;
  std::uint32_t at = 0;
};

inline std::size_t encode_append_mark(unsigned char* r, const AppendMark& m) {
  return encode_record(r, kAppendRecord, m.name, m.at, 0, nullptr, 0);
}

inline bool decode_append_mark(const Record& r, AppendMark& out) {
  if (r.kind != kAppendRecord || r.length != 0 || r.second != 0) return false;
  out = {r.name, r.first};
  return true;
}

// ---------------------------------------------------------------------------
// K: the transaction committed; its D and A records are still to do.

inline std::size_t encode_commit(unsigned char* r) {
  return encode_record(r, kCommitRecord, "", 0, 0, nullptr, 0);
}

}  // namespace journal
}  // namespace engine
