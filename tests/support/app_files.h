// The files of a run, made and read back by tests: the control database with
// its global records, BBS USERS files, file time stamps, and the users table
// as the engine returns it.
//
//   ASSERT_TRUE(write_control_db(dir.path(), {{2, "\\held"}, {4, users}}));
//   write_file(dir.file("USERS"), users_record("smith, john", "240301", "240115", 10));
//   set_mtime(dir.file("USERS"), {2024, 3, 1, 12, 0, 0});
//   std::vector<UserRow> rows = read_users_table(dir.path());
//
// The engine helpers open and close the engine in this process; call them
// while it is closed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/layout.h"

namespace testing_support {

// The standard dictionary "VL01CDB.DBD" in dir, with D1_GLOBAL records
// (number, Value text, at most 80 characters) stored through the engine.
bool write_control_db(const std::string& dir,
                      const std::vector<std::pair<int, std::string>>& globals);

// One 400-byte USERS record: the name (at most 25 characters, the rest of
// the field blank), activity and level dates (six characters each, blanks
// when shorter) and the level byte; every other byte is a blank.
std::string users_record(const std::string& name, const std::string& activity_date,
                         const std::string& level_date, unsigned char level);

// The name of record type t's data or key file of the control database as
// it stands on a board: the engine's name for it, in the upper case DOS
// stores a new file's name in.
std::string control_file_name(int t, engine::FileKind kind);

bool write_file(const std::string& host_path, const std::string& bytes);
std::string read_file(const std::string& host_path);

// Modification time in local time, set with utimensat.
struct LocalTime {
  int year, month, day, hour, minute, second;
};
bool set_mtime(const std::string& host_path, const LocalTime& t);
// The DOS date word of a local date: bits 9-15 year - 1980, 5-8 month, 0-4 day.
std::uint16_t dos_date_word(int year, int month, int day);

// One A_USERS record as stored.
struct UserRow {
  std::string name;  // Name up to its NUL
  std::uint16_t level = 0;
  std::uint32_t level_date = 0;
  std::uint16_t users_rec = 0;
  std::string raw;  // all 39 bytes
};
// The users table in Name order, read with db_fetch_first / db_fetch_next;
// *open_status (when given) receives the status of the db_open.
std::vector<UserRow> read_users_table(const std::string& dir, int* open_status = nullptr);
// Stores the rows given (name text padded as the program pads it) in dir's
// control database, for a table that a freshen then brings up to date.
bool store_users(const std::string& dir, const std::vector<UserRow>& rows);

// The current directory moved to dir while it lives.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir);
  ~InDirectory();
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::string previous_;
};

}  // namespace testing_support
