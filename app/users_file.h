// The BBS USERS file as the users table reads it: the 400-byte record and
// its fields, and the reader that walks the file in whole records with the
// 1-based position, the progress dots and the 16-bit position limit.
#pragma once

#include <cstdint>

#include "app/users.h"
#include "platform/dos.h"

namespace app {

// Offsets within a USERS record; no other bytes are read.
namespace usersfile {
constexpr int kUserName = 0, kUserNameWidth = 25;
constexpr int kActivityDate = 87;  // YYMMDD
constexpr int kLevelDate = 185;    // YYMMDD
constexpr int kLevel = 191;        // unsigned byte; 0: not a user for us
}  // namespace usersfile

// Positions are 16-bit: records past this one are not read.
constexpr unsigned kMaxUsersPosition = 65535;

// Reads whole records from an open USERS file.  After a true next(),
// record() holds the record just read and position() its place in the file;
// after a false one, record() still holds the last whole record (all zero
// when none was read) and position() the number of whole records read.
class UsersReader {
 public:
  explicit UsersReader(dos::Handle file) : file_(file) {}
  UsersReader(const UsersReader&) = delete;
  UsersReader& operator=(const UsersReader&) = delete;

  // The next whole record.  False at the end of the file, on a read error,
  // on a trailing part shorter than a record, and on a record that would
  // stand past position 65535 (a line says so).  A dot is printed after
  // every 10th record read.
  bool next();

  const unsigned char* record() const { return current_; }
  std::uint16_t position() const { return position_; }
  std::uint8_t level() const { return current_[usersfile::kLevel]; }
  const unsigned char* user_name() const { return current_ + usersfile::kUserName; }
  const unsigned char* activity_date() const { return current_ + usersfile::kActivityDate; }
  const unsigned char* level_date() const { return current_ + usersfile::kLevelDate; }
  // The last next() was false because the read failed, not at the end.
  bool failed() const { return failed_; }

 private:
  // Records are cut from large reads, exactly as reads of one record each
  // would have returned them: a whole record while 400 bytes remain, and
  // the end at a shorter tail, at the end of the file or at a failed read.
  bool fill();

  dos::Handle file_;
  std::uint16_t position_ = 0;
  int progress_ = 10;
  bool failed_ = false;
  // The record handed out: in the block while it is there, else kept in
  // record_.
  unsigned char record_[kUsersRecordSize] = {};
  const unsigned char* current_ = record_;
  static constexpr std::size_t kBlockRecords = 160;
  unsigned char block_[kBlockRecords * kUsersRecordSize];
  std::size_t block_start_ = 0;  // first byte not handed out yet
  std::size_t block_end_ = 0;    // end of the bytes read
  bool ended_ = false;           // a read came back short or failed
};

}  // namespace app
