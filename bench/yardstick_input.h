// What the yardsticks (vlsqlite, vllmdb) share: the USERS file read as the
// program reads it, the board description's lines, dates, and the message
// file the notices go to.
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace yardstick {

[[noreturn]] void fail(const std::string& what);

// The date number of six characters YYMMDD.
long date_of(const unsigned char* p);
// The table form of a USERS record's name: upper case, no trailing blanks.
std::string name_of(const unsigned char* rec);

// Calls each(record, position) for every whole 400-byte record of
// DIR/BBS/USERS, positions from 1.
void read_users(const std::string& dir,
                const std::function<void(const unsigned char*, long)>& each);

// A USERS record as a table row.
struct UserRow {
  std::string name;
  long level = 0, level_date = 0, position = 0;
};
// Calls each(row) for every record that the rebuild stores (level not 0).
void read_stored_users(const std::string& dir, const std::function<void(const UserRow&)>& each);
// Calls each(row) for every record that the freshen examines: stored, and
// active on or after the window date.
void read_active_users(const std::string& dir, long window,
                       const std::function<void(const UserRow&)>& each);

// The modification time of a file, 0 when it is missing.
std::time_t mtime_of(const std::string& path);
// The date number of a time, and of today.
long date_number(std::time_t when);
long today();

// Fields of a line of board.txt, tab-separated.
std::vector<std::string> fields_of(const std::string& line);
// Calls each(fields) for every line of DIR/board.txt.
void read_board(const std::string& dir,
                const std::function<void(const std::vector<std::string>&)>& each);

// DIR/VMESSAGE.1, appended to and synced when the object goes.
class Notices {
 public:
  explicit Notices(const std::string& dir);
  ~Notices();
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;
  void write(int code, const std::string& a, const std::string& b, const std::string& file);

 private:
  std::FILE* f_;
};

}  // namespace yardstick
