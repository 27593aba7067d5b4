/*
 * Builds sample boards in a directory, reads their tables back as plain rows, and prepares this
 * process so that the program's passes can run on such a board. A board is first described in
 * memory by the small helpers, then written out by build_board. Reading goes through ReadingDb,
 * and running through OpenBoard; both open the one engine of the process, so their lifetimes must
 * not overlap. OpenBoard also changes the current directory, an environment variable and the
 * program's settings, and puts the first two back when it ends.
 */
#include "tests/support/board_builder.h"

#include "tests/doubles/fault_seam.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app/run_settings.h"
#include "app/schema.h"
#include "engine/db.h"
#include "platform/dos.h"

namespace testing_support {

namespace {

// Guard against a damaged chain or key that never ends.
constexpr std::size_t kReadLimit = 100000;

std::string text_of(const unsigned char* rec, int off, int width) {
  return std::string(reinterpret_cast<const char*>(rec + off), app::text_length(rec, off, width));
}

// Local wall-clock time as a time_t. The fields of struct tm count years from 1900 and months from
// 0, and tm_isdst = -1 leaves it to mktime to find out whether daylight saving applies on that
// date.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Opens dir's database for reading; false (with a test failure) when not.
bool open_for_reading(const std::string& dir) {
  const std::string prefix = dir + "/";
  DbStatus st = db_open(prefix.c_str(), app::kDictionaryName, DB_SHARE_DENY_NONE);
  if (st != DB_OK) ADD_FAILURE() << "cannot open the database in " << dir << ": " << st;
  return st == DB_OK;
}

// The members of the owner type's current record, each read into rec.
template <typename Fn>
void each_member(const char* owner, const char* member, unsigned char* rec, Fn&& fn) {
  std::size_t n = 0;
  // Any status but DB_OK ends the walk, so an error looks like the end of the members. Each fetch
  // overwrites rec, so fn has to copy what it wants to keep.
  for (DbStatus st = db_fetch_member_first(owner, member, rec); st == DB_OK && n < kReadLimit;
       st = db_fetch_member_next(owner, member, rec), ++n)
    fn();
}

}  // namespace

std::uint32_t day(int offset) {
  std::time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // The day may leave the month here: January 30 plus 5 gives day 35, which mktime turns into
  // February 4.
  tm.tm_mday += offset;
  tm.tm_hour = 12;  // away from daylight-saving steps
  tm.tm_isdst = -1;
  std::time_t then = std::mktime(&tm);
  localtime_r(&then, &tm);
  return static_cast<std::uint32_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 +
                                    tm.tm_mday);
}

std::string notice_date_today() {
  const std::uint32_t d = day(0);
  char text[32];
  std::snprintf(text, sizeof text, "%02u/%02u/%02u", (d / 100) % 100, d % 100, d / 10000 - 1900);
  return text;
}

tools::BoardUser user_joined_today(const std::string& name) {
  const std::uint32_t d = day(0);
  char today[16];
  // The six-digit form yymmdd: 20240314 gives 24, 03 and 14, so "240314".
  std::snprintf(today, sizeof today, "%02u%02u%02u", (d / 10000) % 100, (d / 100) % 100, d % 100);
  tools::BoardUser u;
  u.name = name;
  u.level_date = today;
  u.activity_date = today;
  u.in_table = false;
  return u;
}

tools::Board board_of_users(const std::vector<std::string>& names) {
  tools::Board board;
  for (const std::string& name : names) {
    tools::BoardUser u;
    u.name = name;
    u.level_date = "240101";
    u.activity_date = "240301";
    board.users.push_back(u);
  }
  return board;
}

tools::BoardFile held(const std::string& name, const std::string& uploader, std::uint32_t expires,
                      const std::vector<std::string>& recipients, const std::string& text1,
                      const std::string& text2) {
  tools::BoardFile f;
  f.name = name;
  f.uploader = uploader;
  f.expires = expires;
  f.text1 = text1;
  f.text2 = text2;
  f.recipients = recipients;
  return f;
}

bool build_board(const std::string& dir, const tools::Board& board) {
  tools::Board stamped = board;
  // The default stamps apply only when both are zero. A board that sets just one of them is
  // written with the other still zero.
  if (stamped.users_mtime == 0 && stamped.table_mtime == 0) {
    stamped.users_mtime = local_time(2024, 3, 1, 12, 0, 0);
    // Two seconds is the smallest step a DOS file time can express, so a smaller gap could vanish
    // when the stamps are compared in that form.
    stamped.table_mtime = stamped.users_mtime + 2;
  }
  std::string error;
  if (!tools::write_board(dir, stamped, error)) {
    ADD_FAILURE() << "cannot build the board: " << error;
    return false;
  }
  return true;
}

EnvVars board_env(const std::string& dir) { return {{"VLRESYNC_DRIVE_B", dir}}; }

std::vector<FileRow> read_files(const std::string& dir) {
  const ReadingDb db(dir);
  return db.is_open() ? db.files() : std::vector<FileRow>{};
}

std::vector<GroupRow> read_groups(const std::string& dir) {
  const ReadingDb db(dir);
  return db.is_open() ? db.groups() : std::vector<GroupRow>{};
}

std::vector<std::string> read_key(const std::string& dir, const char* record, const char* field,
                                  int width) {
  const ReadingDb db(dir);
  return db.is_open() ? db.key(record, field, width) : std::vector<std::string>{};
}

// open_ remembers whether this object's own open succeeded, so the destructor never closes an
// engine it did not open. After a failed open, callers have to test is_open() themselves or accept
// empty results.
ReadingDb::ReadingDb(const std::string& dir) : open_(open_for_reading(dir)) {}

ReadingDb::~ReadingDb() {
  if (open_) db_close();
}

std::vector<FileRow> ReadingDb::files() const {
  using namespace app::files;
  std::vector<FileRow> rows;
  unsigned char rec[kLength];
  unsigned char member[app::recipients::kLength];
  // The File key drives the outer loop, and each fetch makes its record the current one. The
  // recipients belong to that current record, so they are collected before the next fetch moves
  // on. They go into a buffer of their own, which leaves rec intact.
  for (DbStatus st = db_fetch_first(app::B1_FILES, app::kKeyFile, rec);
       st == DB_OK && rows.size() < kReadLimit;
       st = db_fetch_next(app::B1_FILES, app::kKeyFile, rec)) {
    FileRow row;
    row.name = text_of(rec, kFile, kFileWidth);
    row.uploader = text_of(rec, kUploader, kUploaderWidth);
    row.expires = app::get_u32(rec, kExpires);
    row.text1 = text_of(rec, kText1, kText1Width);
    row.text2 = text_of(rec, kText2, kText2Width);
    each_member(app::B1_FILES, app::B2_FILES, member, [&] {
      row.recipients.push_back(text_of(member, 0, app::recipients::kDnloaderWidth));
    });
    rows.push_back(row);
  }
  return rows;
}

// Works as files() does, but in Host order and with the C2_GROUPS members. The row's name still
// comes from the group field, so rows need not be sorted by name.
std::vector<GroupRow> ReadingDb::groups() const {
  using namespace app::groups;
  std::vector<GroupRow> rows;
  unsigned char rec[kLength];
  unsigned char member[app::members::kLength];
  for (DbStatus st = db_fetch_first(app::C1_GROUPS, app::kKeyHost, rec);
       st == DB_OK && rows.size() < kReadLimit;
       st = db_fetch_next(app::C1_GROUPS, app::kKeyHost, rec)) {
    GroupRow row;
    row.name = text_of(rec, kGroup, kGroupWidth);
    row.host = text_of(rec, kHost, kHostWidth);
    each_member(app::C1_GROUPS, app::C2_GROUPS, member,
                [&] { row.members.push_back(text_of(member, 0, app::members::kMemberWidth)); });
    rows.push_back(row);
  }
  return rows;
}

// Walks the key named by field but takes the text from the start of each record, so it suits
// fields stored at offset 0. A value held by several records appears once for each of them. The
// record type must fit the 1024-byte buffer.
std::vector<std::string> ReadingDb::key(const char* record, const char* field, int width) const {
  std::vector<std::string> values;
  unsigned char rec[1024];
  for (DbStatus st = db_fetch_first(record, field, rec); st == DB_OK && values.size() < kReadLimit;
       st = db_fetch_next(record, field, rec))
    values.push_back(text_of(rec, 0, width));
  return values;
}

std::vector<Notice> parse_notices(const std::string& bytes) {
  std::vector<Notice> notices;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find("\r\n", at);
    // With no CR LF left, the rest of the bytes becomes the last line, and the test below reports
    // it as a bad one even when its fields are complete.
    std::string line = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? bytes.size() : end + 2;
    std::vector<std::string> fields;
    std::size_t from = 0;
    // A field counts only once its closing backspace is found. For "A\bB" the loop stores "A" and
    // leaves from at 2 while the line is 3 long, so the unclosed "B" shows up as from !=
    // line.size().
    for (std::size_t bs; (bs = line.find('\b', from)) != std::string::npos; from = bs + 1)
      fields.push_back(line.substr(from, bs - from));
    // Eight closed fields with nothing after the last one make a good line. An empty line has no
    // fields and is therefore bad too.
    if (end == std::string::npos || fields.size() != 8 || from != line.size()) {
      notices.push_back(Notice{"BAD LINE", line, {}, {}, {}, {}, {}, {}});
      continue;
    }
    notices.push_back(Notice{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                             fields[6], fields[7]});
  }
  return notices;
}

OpenBoard::OpenBoard(const std::string& dir) {
  std::error_code ec;
  previous_dir_ = std::filesystem::current_path(ec).string();
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  // had_drive_ keeps a variable set to nothing apart from one that was not set.
  if (const char* drive = std::getenv("VLRESYNC_DRIVE_B")) {
    had_drive_ = true;
    previous_drive_ = drive;
  }
  ::setenv("VLRESYNC_DRIVE_B", dir.c_str(), 1);
  std::filesystem::current_path(dir, ec);
  // status_ is still -1 here, so is_open() is false and no close follows, but the destructor still
  // restores the drive variable.
  if (ec) {
    ADD_FAILURE() << "cannot enter " << dir << ": " << ec.message();
    return;
  }
  app::RunSettings& s = app::settings();
  // Starts from default settings, so nothing that an earlier run in this process set carries over.
  s = app::RunSettings{};
  std::strcpy(s.node_id, "1");
  std::strcpy(s.held_dir, "B:\\HELD\\");
  s.run_date = dos::system_date();
  s.today = app::date_number(s.run_date);
  // No directory is passed, so the change of directory above has to come first.
  status_ = db_open(nullptr, app::kDictionaryName, DB_SHARE_DENY_READ_WRITE);
  if (status_ != DB_OK) ADD_FAILURE() << "cannot open the database in " << dir << ": " << status_;
}

// Resetting status_ makes a second call do nothing, which lets the destructor follow an explicit
// close. The status of the open is lost by then.
void OpenBoard::close() {
  if (status_ == DB_OK) db_close();
  status_ = -1;
}

OpenBoard::~OpenBoard() {
  // The database is closed while the directory and drive mapping it was opened under are still in
  // force.
  close();
  std::error_code ec;
  if (!previous_dir_.empty()) std::filesystem::current_path(previous_dir_, ec);
  if (had_drive_)
    ::setenv("VLRESYNC_DRIVE_B", previous_drive_.c_str(), 1);
  else
    ::unsetenv("VLRESYNC_DRIVE_B");
}

Console run_and_close(const std::string& dir, const std::function<void()>& fn, bool fail_commit) {
  Console console;
  OpenBoard open(dir);
  if (!open.is_open()) return console;
  console = capture_console(fn);
  // Arming comes after fn, so writes made by fn neither fail nor use up the count. The reset
  // before it drops faults that fn left armed, and the one after the close keeps an unused fault
  // from reaching later code.
  dos::fault::reset();
  if (fail_commit) dos::fault::arm(dos::fault::Op::Write, 1, dos::kErrWriteFault);
  open.close();
  dos::fault::reset();
  return console;
}

}  // namespace testing_support
