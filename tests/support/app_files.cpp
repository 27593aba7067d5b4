/*
 * Writes control databases, USERS records and plain files for tests, and reads the users table
 * back. The three engine helpers each run a whole session: db_open on the directory, then stores
 * or fetches, then db_close. Writers open with DB_SHARE_DENY_READ_WRITE, the reader with
 * DB_SHARE_DENY_NONE. store_users and read_users_table need the dictionary to be in the directory
 * already; write_control_db is one way to put it there. Failures come back as false or an empty
 * result, so the caller has to check.
 */
#include "tests/support/app_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/schema.h"
#include "engine/db.h"
#include "tools/standard_dict.h"

namespace testing_support {

namespace {

std::string dos_dir(const std::string& dir) { return dir + "/"; }

// Longer text is cut at width; shorter text leaves the rest of the field as it was and adds no
// NUL, so the caller fills rec beforehand.
void put_text(std::string& rec, std::size_t at, std::size_t width, const std::string& text) {
  for (std::size_t i = 0; i < width && i < text.size(); ++i) rec[at + i] = text[i];
}

}  // namespace

bool write_control_db(const std::string& dir,
                      const std::vector<std::pair<int, std::string>>& globals) {
  if (!tools::standard_dictionary().write(dir + "/" + app::kDictionaryName)) return false;
  if (db_open(dos_dir(dir).c_str(), app::kDictionaryName, DB_SHARE_DENY_READ_WRITE) != DB_OK)
    return false;
  bool ok = true;
  for (const auto& [number, value] : globals) {
    // Zeroed for each record: the copy below stops at kValueWidth - 1, so the Value always ends in
    // a NUL.
    unsigned char rec[app::global::kLength] = {};
    rec[app::global::kGlobal] = static_cast<unsigned char>(number);
    std::memcpy(rec + app::global::kValue, value.data(),
                std::min<std::size_t>(value.size(), app::global::kValueWidth - 1));
    // The store stands to the left of &&, so the remaining records are still stored after one has
    // failed.
    ok = db_store(app::D1_GLOBAL, rec) == DB_OK && ok;
  }
  ok = db_close() == DB_OK && ok;
  return ok;
}

std::string users_record(const std::string& name, const std::string& activity_date,
                         const std::string& level_date, unsigned char level) {
  std::string rec(400, ' ');
  put_text(rec, 0, 25, name);
  put_text(rec, 87, 6, activity_date);
  put_text(rec, 185, 6, level_date);
  // The level byte follows straight after the six date characters at 185 to 190.
  rec[191] = static_cast<char>(level);
  return rec;
}

std::string control_file_name(int t, engine::FileKind kind) {
  char name[engine::kFileNameSize + 1];
  engine::file_name(schema::kFilePrefix, t, kind, name, sizeof name);
  std::string out(name);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool write_file(const std::string& host_path, const std::string& bytes) {
  std::ofstream f(host_path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a late write error shows in the stream state tested
  // next; a failed open shows there too.
  f.close();
  return static_cast<bool>(f);
}

std::string read_file(const std::string& host_path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream f(host_path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool set_mtime(const std::string& host_path, const LocalTime& t) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // Negative lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  std::time_t when = std::mktime(&tm);
  if (when == static_cast<std::time_t>(-1)) return false;
  // Access and modification time both get this value, on a whole second.
  struct timespec times[2] = {{when, 0}, {when, 0}};
  return ::utimensat(AT_FDCWD, host_path.c_str(), times, 0) == 0;
}

std::uint16_t dos_date_word(int year, int month, int day) {
  // 2024-03-01 gives 44 << 9 = 22528, plus 3 << 5 = 96, plus 1: 22625, or 0x5861. Seven bits of
  // year reach from 1980 to 2107.
  return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

std::vector<UserRow> read_users_table(const std::string& dir, int* open_status) {
  std::vector<UserRow> rows;
  DbStatus st = db_open(dos_dir(dir).c_str(), app::kDictionaryName, DB_SHARE_DENY_NONE);
  // Set before the early return, so a caller can tell a failed open from an empty table.
  if (open_status) *open_status = st;
  if (st != DB_OK) return rows;
  unsigned char rec[app::users::kLength];
  // The row limit ends the walk even if the key order never does.
  for (st = db_fetch_first(app::A_USERS, app::kKeyName, rec); st == DB_OK && rows.size() < 100000;
       st = db_fetch_next(app::A_USERS, app::kKeyName, rec)) {
    UserRow row;
    row.name.assign(reinterpret_cast<const char*>(rec),
                    app::text_length(rec, app::users::kName, app::users::kNameWidth));
    row.level = app::get_u16(rec, app::users::kLevel);
    row.level_date = app::get_u32(rec, app::users::kLevelDate);
    row.users_rec = app::get_u16(rec, app::users::kUsersRec);
    row.raw.assign(reinterpret_cast<const char*>(rec), sizeof rec);
    rows.push_back(row);
  }
  db_close();
  return rows;
}

bool store_users(const std::string& dir, const std::vector<UserRow>& rows) {
  if (db_open(dos_dir(dir).c_str(), app::kDictionaryName, DB_SHARE_DENY_READ_WRITE) != DB_OK)
    return false;
  bool ok = true;
  for (const UserRow& row : rows) {
    unsigned char rec[app::users::kLength];
    // The name field becomes text, one NUL, then blanks: "SMITH" has its NUL at byte 5 and blanks
    // after it. Text is cut to leave room for the NUL.
    std::memset(rec, ' ', app::users::kNameWidth);
    std::size_t n = std::min<std::size_t>(row.name.size(), app::users::kNameWidth - 1);
    std::memcpy(rec, row.name.data(), n);
    rec[n] = 0;
    app::put_u16(rec, app::users::kLevel, row.level);
    app::put_u32(rec, app::users::kLevelDate, row.level_date);
    app::put_u16(rec, app::users::kUsersRec, row.users_rec);
    ok = db_store(app::A_USERS, rec) == DB_OK && ok;
  }
  ok = db_close() == DB_OK && ok;
  return ok;
}

InDirectory::InDirectory(const std::string& dir) {
  std::error_code ec;
  // The error_code overloads report failure without throwing. If the current directory cannot be
  // read, previous_ stays empty and the destructor changes nothing.
  previous_ = std::filesystem::current_path(ec).string();
  std::filesystem::current_path(dir, ec);
}

InDirectory::~InDirectory() {
  std::error_code ec;
  if (!previous_.empty()) std::filesystem::current_path(previous_, ec);
}

}  // namespace testing_support
