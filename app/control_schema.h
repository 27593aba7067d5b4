// The control database's schema, shared by the program and its companion
// tool: the dictionary file name and file prefix, the record type, key field
// and set names, the layout of each record's data (explicit offsets), the
// global settings numbers, and little-endian field access within a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace schema {

constexpr const char* kDictionaryName = "VL01CDB.DBD";
// The node message files beside the database are this stem, a full stop
// and the node: the only files a journal's appends may go to.
constexpr const char* kMessageFileStem = "VMESSAGE";
constexpr const char* kFilePrefix = "VL01";
// The users table is record type 0.
constexpr const char* kUsersDataFile = "VL010000.DAT";
constexpr const char* kUsersKeyFile = "VL010000.KEY";
// The run lock beside the dictionary, which the DOS programs never open: a
// vlresync run holds it for its whole length, and vlcdb while it may
// change the database.
constexpr const char* kRunLockName = "VL01CDB.LCK";

// Record type names (dictionary order) and key fields.
constexpr const char* A_USERS = "A_USERS";
constexpr const char* B1_FILES = "B1_FILES";
constexpr const char* B2_FILES = "B2_FILES";
constexpr const char* C1_GROUPS = "C1_GROUPS";
constexpr const char* C2_GROUPS = "C2_GROUPS";
constexpr const char* D1_GLOBAL = "D1_GLOBAL";

constexpr const char* kKeyName = "Name";
constexpr const char* kKeyFile = "File";
constexpr const char* kKeyDnloader = "Dnloader";
constexpr const char* kKeyHost = "Host";
constexpr const char* kKeyMember = "Member";
constexpr const char* kKeyGlobal = "Global";

// A_USERS, 39 bytes.
namespace users {
constexpr int kName = 0, kNameWidth = 31;
constexpr int kLevel = 31;      // u16
constexpr int kLevelDate = 33;  // u32 date number
constexpr int kUsersRec = 37;   // u16 position in the USERS file
constexpr int kLength = 39;
}  // namespace users

// B1_FILES, 170 bytes.
namespace files {
constexpr int kFile = 0, kFileWidth = 13;
constexpr int kUploader = 13, kUploaderWidth = 31;
constexpr int kExpires = 44;  // u32 date number
constexpr int kText1 = 48, kText1Width = 61;
constexpr int kText2 = 109, kText2Width = 61;
constexpr int kLength = 170;
}  // namespace files

// B2_FILES, 31 bytes.
namespace recipients {
constexpr int kDnloader = 0, kDnloaderWidth = 31;
constexpr int kLength = 31;
}  // namespace recipients

// C1_GROUPS, 62 bytes.
namespace groups {
constexpr int kGroup = 0, kGroupWidth = 31;
constexpr int kHost = 31, kHostWidth = 31;
constexpr int kLength = 62;
}  // namespace groups

// C2_GROUPS, 31 bytes.
namespace members {
constexpr int kMember = 0, kMemberWidth = 31;
constexpr int kLength = 31;
}  // namespace members

// D1_GLOBAL, 82 bytes.
namespace global {
constexpr int kGlobal = 0;  // one-byte setting number
constexpr int kValue = 1, kValueWidth = 81;
constexpr int kLength = 82;
constexpr std::uint8_t kHeldDirectory = 2;
constexpr std::uint8_t kUsersPath = 4;
}  // namespace global

// Little-endian field access within a record buffer.
inline std::uint16_t get_u16(const unsigned char* rec, int off) {
  return static_cast<std::uint16_t>(rec[off] | (rec[off + 1] << 8));
}
inline std::uint32_t get_u32(const unsigned char* rec, int off) {
  return static_cast<std::uint32_t>(rec[off]) | (static_cast<std::uint32_t>(rec[off + 1]) << 8) |
         (static_cast<std::uint32_t>(rec[off + 2]) << 16) |
         (static_cast<std::uint32_t>(rec[off + 3]) << 24);
}
inline void put_u16(unsigned char* rec, int off, std::uint16_t v) {
  rec[off] = static_cast<unsigned char>(v);
  rec[off + 1] = static_cast<unsigned char>(v >> 8);
}
inline void put_u32(unsigned char* rec, int off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) rec[off + i] = static_cast<unsigned char>(v >> (8 * i));
}
// A text field up to its NUL, or its whole width when it has none.
inline std::size_t text_length(const unsigned char* rec, int off, int width) {
  const void* nul = std::memchr(rec + off, 0, static_cast<std::size_t>(width));
  return nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - (rec + off))
             : static_cast<std::size_t>(width);
}

}  // namespace schema
