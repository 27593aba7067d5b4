// Whole boards for the tests of the passes, the sweep and the program:
// written through tools::write_board into a test's directory, with the
// users table stamped current (so that the freshen finds no update
// necessary) unless the board says otherwise, and read back through the
// engine afterwards.
//
//   tools::Board b = board_of_users({"SMITH", "JONES"});
//   b.files.push_back(held("A.ZIP", "JONES", day(5), {"SMITH"}));
//   ASSERT_TRUE(build_board(dir.path(), b));
//   RunResult r = run_vlresync(dir.path(), {"1"}, board_env(dir.path()));
//   std::vector<FileRow> files = read_files(dir.path());
//
// The readers open and close the engine in this process; call them while
// it is closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/app_run.h"
#include "tools/sample_board.h"

namespace testing_support {

// yyyymmdd of today plus `offset` days (negative: earlier), local time.
std::uint32_t day(int offset = 0);
// The notice date of today: "mm/dd/yy" with the year - 1900 ("03/14/124").
std::string notice_date_today();

// A board whose users (level 10, active, in the users table in the order
// given) are current, everything else empty.
tools::Board board_of_users(const std::vector<std::string>& names);
// A user (level 10) who joined after the users table was written and was
// active today: a freshen adds the user, whatever its window.
tools::BoardUser user_joined_today(const std::string& name);

// A held file on disk with its record.
tools::BoardFile held(const std::string& name, const std::string& uploader, std::uint32_t expires,
                      const std::vector<std::string>& recipients, const std::string& text1 = "",
                      const std::string& text2 = "");

// Writes the board; when it sets no time stamps, stamps the USERS file
// 2024-03-01 12:00:00 and the users data file two seconds later.  Adds a
// test failure with the reason and returns false when it cannot.
bool build_board(const std::string& dir, const tools::Board& board);

// The drive mapping of the board's global records (B: is the board).
EnvVars board_env(const std::string& dir);

#ifdef VLCDB_BIN
// vlcdb check on the board, by the real tool.
inline RunResult check_board(const std::string& dir) {
  return run_program(VLCDB_BIN, dir, {"check", "."});
}
#endif

struct FileRow {
  std::string name, uploader;
  std::uint32_t expires = 0;
  std::string text1, text2;
  std::vector<std::string> recipients;  // in set order
  bool operator==(const FileRow&) const = default;
};
struct GroupRow {
  std::string name, host;
  std::vector<std::string> members;  // in set order
  bool operator==(const GroupRow&) const = default;
};

// B1_FILES in File order, C1_GROUPS in Host order, each with its members.
std::vector<FileRow> read_files(const std::string& dir);
std::vector<GroupRow> read_groups(const std::string& dir);
// Every value of a text key in key order (B2_FILES Dnloader, C2_GROUPS
// Member ...), each up to its NUL or its width.
std::vector<std::string> read_key(const std::string& dir, const char* record, const char* field,
                                  int width);

// The same reads over one open of the database (a test that reads several
// tables after each of many runs): open for reading while it lives, each
// read empty when the open failed (a test failure then).
class ReadingDb {
 public:
  explicit ReadingDb(const std::string& dir);
  ~ReadingDb();
  ReadingDb(const ReadingDb&) = delete;
  ReadingDb& operator=(const ReadingDb&) = delete;

  bool is_open() const { return open_; }
  std::vector<FileRow> files() const;
  std::vector<GroupRow> groups() const;
  std::vector<std::string> key(const char* record, const char* field, int width) const;

 private:
  bool open_;
};

// One line of the message file, split at its backspaces.
struct Notice {
  std::string code, first, second, date, time, file, text1, text2;
  bool operator==(const Notice&) const = default;
};
// The lines of a message file's bytes; a line that is not nine fields
// ending in a backspace and CR LF becomes a Notice with code "BAD LINE"
// and the line's bytes in first.
std::vector<Notice> parse_notices(const std::string& bytes);

// The program's settings and an exclusively opened database in dir, for
// running the passes in this process: the current directory is dir while
// it lives; node 1, held_dir "B:\HELD\" unless set afterwards, today and
// run_date from the system clock.
class OpenBoard {
 public:
  explicit OpenBoard(const std::string& dir);
  ~OpenBoard();
  OpenBoard(const OpenBoard&) = delete;
  OpenBoard& operator=(const OpenBoard&) = delete;

  bool is_open() const { return status_ == 0; }
  int status() const { return status_; }
  // Closes the database (the destructor does it when still open).
  void close();

 private:
  std::string previous_dir_;
  std::string previous_drive_;
  bool had_drive_ = false;
  int status_ = -1;
};

// Opens the board in dir, runs fn and closes the board again; when
// fail_commit, the first write of the close (its commit's journal) fails.
// What fn wrote to the console.
Console run_and_close(const std::string& dir, const std::function<void()>& fn, bool fail_commit);

}  // namespace testing_support
