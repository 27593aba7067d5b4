// The rollback journal's bytes: its magic, the head every record starts
// with, and the fields of each kind of record.  The pager writes and reads
// journals only through these.
//
//   journal  magic (8 bytes), then records one after another;
//   record   type (1), zero (1), payload length (2), name (12, padded with
//            NULs), a (4), b (4), payload, checksum (4) of every byte of the
//            record before it.  Numbers little-endian.
//
// Versions, told by the magic:
//   VLJRNL01  checksums taken byte by byte; F records without payload.
//   VLJRNL02  checksums taken eight bytes at a time; F records without
//             payload.
//   VLJRNL03  as 02; an F record's payload holds the file's modification
//             time before the transaction (flag kFileHasTime).
// Journals are written in the last version; recovery reads them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/layout.h"
#include "platform/dos.h"

namespace engine::journal {

constexpr std::size_t kMagicSize = 8;
constexpr unsigned char kMagic[kMagicSize] = {'V', 'L', 'J', 'R', 'N', 'L', '0', '3'};
constexpr unsigned char kMagicV2[kMagicSize] = {'V', 'L', 'J', 'R', 'N', 'L', '0', '2'};
constexpr unsigned char kMagicV1[kMagicSize] = {'V', 'L', 'J', 'R', 'N', 'L', '0', '1'};

enum class Version { None, Bytewise, NoTimes, Current };

// The version a journal's first bytes name; None for no magic (a journal
// made void by its commit, or cut before it was written).
inline Version version_of(const unsigned char* magic) {
  if (std::memcmp(magic, kMagic, kMagicSize) == 0) return Version::Current;
  if (std::memcmp(magic, kMagicV2, kMagicSize) == 0) return Version::NoTimes;
  if (std::memcmp(magic, kMagicV1, kMagicSize) == 0) return Version::Bytewise;
  return Version::None;
}

constexpr std::size_t kNameSize = 12;
constexpr std::size_t kHeadSize = 24;
constexpr std::size_t kSumSize = 4;

// Record types.
constexpr char kFileRecord = 'F';    // a file touched (name; a: length before; b: flags)
constexpr char kBytesRecord = 'B';   // original bytes (name; a: offset; b: count)
constexpr char kDeleteRecord = 'D';  // a path to delete after the commit (b: its length)
constexpr char kCommitRecord = 'K';  // the transaction committed
constexpr char kAppendRecord = 'A';  // bytes to append (name; a: length before; b: count)

// The head of a record.
struct Head {
  char type = 0;
  bool zero_ok = true;     // the byte after the type is zero, as written
  std::size_t length = 0;  // payload bytes
  char name[kNameSize + 1] = {};
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

namespace field {
constexpr std::size_t kType = 0;
constexpr std::size_t kZero = 1;
constexpr std::size_t kLength = 2;
constexpr std::size_t kName = 4;
constexpr std::size_t kA = 16;
constexpr std::size_t kB = 20;
}  // namespace field

inline void put_head(unsigned char* r, char type, const char* name, std::uint32_t a,
                     std::uint32_t b, std::size_t length) {
  std::memset(r, 0, kHeadSize);
  r[field::kType] = static_cast<unsigned char>(type);
  put16(r + field::kLength, static_cast<std::uint16_t>(length));
  std::memcpy(r + field::kName, name, strnlen(name, kNameSize));
  put32(r + field::kA, a);
  put32(r + field::kB, b);
}

inline Head get_head(const unsigned char* r) {
  Head h;
  h.type = static_cast<char>(r[field::kType]);
  h.zero_ok = r[field::kZero] == 0;
  h.length = get16(r + field::kLength);
  std::memcpy(h.name, r + field::kName, kNameSize);
  h.a = get32(r + field::kA);
  h.b = get32(r + field::kB);
  return h;
}

// An F record's b: its flags.
constexpr std::uint32_t kFileCreated = 1;  // made by the transaction: deleted by a rollback
constexpr std::uint32_t kFileHasTime = 2;  // the payload holds the time (version 3)
// An F record's payload in version 3: the modification time's seconds (8)
// and nanoseconds (4).
constexpr std::size_t kFileTimeSize = 12;

struct FileRecord {
  std::uint32_t original = 0;  // length before the transaction
  bool created = false;
  bool has_time = false;
  dos::FileTime time;  // modification time before the transaction
};

// The head fields and payload of an F record; the payload's length.
inline std::size_t encode_file(const FileRecord& f, std::uint32_t& a, std::uint32_t& b,
                               unsigned char* payload) {
  a = f.original;
  b = (f.created ? kFileCreated : 0) | (f.has_time ? kFileHasTime : 0);
  if (!f.has_time) return 0;
  const auto seconds = static_cast<std::uint64_t>(f.time.seconds);
  put32(payload, static_cast<std::uint32_t>(seconds));
  put32(payload + 4, static_cast<std::uint32_t>(seconds >> 32));
  put32(payload + 8, f.time.nanoseconds);
  return kFileTimeSize;
}

// An F record read back; journals before version 3 hold no times, and a
// time with nanoseconds out of range is taken for none.
inline FileRecord decode_file(const Head& h, const unsigned char* payload, Version v) {
  FileRecord f;
  f.original = h.a;
  f.created = (h.b & kFileCreated) != 0;
  if (v == Version::Current && (h.b & kFileHasTime) != 0 && h.length == kFileTimeSize) {
    const std::uint64_t seconds = get32(payload) | std::uint64_t(get32(payload + 4)) << 32;
    f.time.seconds = static_cast<std::int64_t>(seconds);
    f.time.nanoseconds = get32(payload + 8);
    f.has_time = f.time.nanoseconds <= 999999999u;
  }
  return f;
}

}  // namespace engine::journal
