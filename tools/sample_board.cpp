/*
 * Builds a board directory from a Board description, and copies one with its file times.
 * write_board puts down the dictionary first, because the engine opens the database with it, then
 * the USERS file, the records and the held files; the time stamps come last, since later writes
 * would change them. Records go through Store, which wraps the engine's calls and leaves the
 * reason for a failure in the caller's error string.
 */
#include "tools/sample_board.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/control_schema.h"
#include "engine/db.h"
#include "tools/standard_dict.h"

namespace tools {

namespace {

namespace fs = std::filesystem;

// Copies at most width bytes of text into a zeroed field.
void put_text(unsigned char* rec, int off, int width, const std::string& text) {
  // Longer text is cut at width, and text that fills the field has no NUL after it: "ABCD" in a
  // field of 3 is stored as "ABC".
  std::memset(rec + off, 0, static_cast<std::size_t>(width));
  std::memcpy(rec + off, text.data(), std::min<std::size_t>(text.size(), width));
}

bool write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // close writes out what is still buffered, so the state is tested after it; a full disk may show
  // only here.
  f.close();
  return static_cast<bool>(f);
}

bool set_mtime(const std::string& path, std::time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// The database part of a board, through the engine's calls.
class Store {
 public:
  explicit Store(std::string& error) : error_(error) {}

  // Turns an engine status into a bool and touches the error string only on failure, so calls can
  // be chained with || and the first reason stays.
  bool ok(DbStatus status, const char* what, const std::string& name) {
    if (status == DB_OK) return true;
    error_ = std::string(what) + " " + name + ": engine status " + std::to_string(status);
    return false;
  }

  bool global(std::uint8_t number, const std::string& value) {
    unsigned char rec[schema::global::kLength];
    rec[schema::global::kGlobal] = number;
    put_text(rec, schema::global::kValue, schema::global::kValueWidth - 1, value);
    rec[schema::global::kLength - 1] = 0;
    return ok(db_store(schema::D1_GLOBAL, rec), "storing global record", value);
  }

  bool user(const BoardUser& u, int position) {
    unsigned char rec[schema::users::kLength];
    table_name(u.name, rec);
    // A table_level above 0 overrides the USERS level, which makes a table that disagrees with the
    // file; the default of -1 keeps the two equal.
    const int level = u.table_level > 0 ? u.table_level : u.level;
    schema::put_u16(rec, schema::users::kLevel, static_cast<std::uint16_t>(level));
    schema::put_u32(rec, schema::users::kLevelDate, date_number_of(u.level_date));
    schema::put_u16(rec, schema::users::kUsersRec, static_cast<std::uint16_t>(position));
    return ok(db_store(schema::A_USERS, rec), "storing user", u.name);
  }

  bool file(const BoardFile& f) {
    using namespace schema::files;
    unsigned char rec[kLength];
    put_text(rec, kFile, kFileWidth, f.name);
    put_text(rec, kUploader, kUploaderWidth, f.uploader);
    schema::put_u32(rec, kExpires, f.expires);
    put_text(rec, kText1, kText1Width, f.text1);
    put_text(rec, kText2, kText2Width, f.text2);
    if (!ok(db_store(schema::B1_FILES, rec), "storing file", f.name)) return false;
    // The connect names only the two record types and so acts on their current records: the file
    // stored above and the recipient stored just before. Each connect must therefore directly
    // follow its recipient's store.
    for (const std::string& r : f.recipients)
      if (!recipient(r) || !ok(db_connect(schema::B1_FILES, schema::B2_FILES), "connecting", r))
        return false;
    return true;
  }

  bool recipient(const std::string& name) {
    unsigned char rec[schema::recipients::kLength];
    put_text(rec, schema::recipients::kDnloader, schema::recipients::kDnloaderWidth, name);
    return ok(db_store(schema::B2_FILES, rec), "storing recipient", name);
  }

  bool group(const BoardGroup& g) {
    using namespace schema::groups;
    unsigned char rec[kLength];
    put_text(rec, kGroup, kGroupWidth, g.name);
    put_text(rec, kHost, kHostWidth, g.host);
    if (!ok(db_store(schema::C1_GROUPS, rec), "storing group", g.name)) return false;
    for (const std::string& m : g.members)
      if (!member(m) || !ok(db_connect(schema::C1_GROUPS, schema::C2_GROUPS), "connecting", m))
        return false;
    return true;
  }

  bool member(const std::string& name) {
    unsigned char rec[schema::members::kLength];
    put_text(rec, schema::members::kMember, schema::members::kMemberWidth, name);
    return ok(db_store(schema::C2_GROUPS, rec), "storing member", name);
  }

 private:
  std::string& error_;
};

bool store_contents(const Board& board, Store& store) {
  if (!store.global(schema::global::kHeldDirectory, board.held_value) ||
      !store.global(schema::global::kUsersPath, board.users_value))
    return false;
  int position = 0;
  for (const BoardUser& u : board.users) {
    // Skipped users are counted too, since the position is the place in the USERS file: if the
    // second of three has level 0, the third is still stored with position 3.
    ++position;
    if (u.level != 0 && u.in_table && !store.user(u, position)) return false;
  }
  for (const BoardGroup& g : board.groups)
    if (!store.group(g)) return false;
  for (const BoardFile& f : board.files)
    if (!store.file(f)) return false;
  for (const std::string& m : board.orphan_members)
    if (!store.member(m)) return false;
  for (const std::string& r : board.orphan_recipients)
    if (!store.recipient(r)) return false;
  return true;
}

}  // namespace

// Fixed columns in a record of 400 blanks: longer text is cut at its field, shorter text keeps the
// blanks behind it. The level is one raw byte, not digits.
std::string users_record(const BoardUser& user) {
  std::string rec(400, ' ');
  auto put = [&rec](std::size_t at, std::size_t width, const std::string& text) {
    for (std::size_t i = 0; i < width && i < text.size(); ++i) rec[at + i] = text[i];
  };
  put(0, 25, user.name);
  put(87, 6, user.activity_date);
  put(185, 6, user.level_date);
  rec[191] = static_cast<char>(user.level);
  return rec;
}

void table_name(const std::string& user_name, unsigned char* name31) {
  // The cuts come before the trimming, since a cut can leave a blank at the end. "Al " becomes
  // "AL", a NUL and 28 blanks. With 25 characters at most, the NUL lands at byte 25 or earlier,
  // inside the 31.
  std::string name = user_name.substr(0, std::min<std::size_t>(user_name.size(), 25));
  if (std::size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  while (!name.empty() && name.back() == ' ') name.pop_back();
  std::memset(name31, ' ', 31);
  std::memcpy(name31, name.data(), name.size());
  name31[name.size()] = 0;
}

std::uint32_t date_number_of(const std::string& yymmdd) {
  // Characters that are not digits are skipped and missing ones add nothing, so an empty string
  // gives month and day 0.
  auto two = [&yymmdd](std::size_t at) {
    int v = 0;
    for (std::size_t i = at; i < at + 2 && i < yymmdd.size(); ++i)
      if (yymmdd[i] >= '0' && yymmdd[i] <= '9') v = v * 10 + (yymmdd[i] - '0');
    return v;
  };
  const int yy = two(0);
  // Years below 80 fall in the 2000s: "991231" gives 19991231 and "000101" gives 20000101.
  const int year = yy < 80 ? 2000 + yy : 1900 + yy;
  return static_cast<std::uint32_t>(year * 10000 + two(2) * 100 + two(4));
}

bool write_board(const std::string& dir, const Board& board, std::string& error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error = "cannot make " + dir + ": " + ec.message();
    return false;
  }
  const std::string dict = dir + "/" + schema::kDictionaryName;
  if (!standard_dictionary().write(dict)) {
    error = "cannot write " + dict;
    return false;
  }

  // USERS file.
  const std::string users_path = dir + "/" + board.users_file;
  fs::create_directories(fs::path(users_path).parent_path(), ec);
  std::string users;
  for (const BoardUser& u : board.users) users += users_record(u);
  if (!write_bytes(users_path, users)) {
    error = "cannot write " + users_path;
    return false;
  }

  // Database.
  const std::string prefix = dir + "/";
  if (DbStatus st = db_open(prefix.c_str(), schema::kDictionaryName, DB_SHARE_DENY_READ_WRITE);
      st != DB_OK) {
    error = "cannot open the database in " + dir + ": engine status " + std::to_string(st);
    return false;
  }
  Store store(error);
  const bool stored = store_contents(board, store);
  // Closed before stored is looked at, so a failed store does not leave the engine open; the
  // reason from the store is then the one reported.
  const DbStatus closed = db_close();
  if (!stored) return false;
  if (closed != DB_OK) {
    error = "closing the database: engine status " + std::to_string(closed);
    return false;
  }

  // Held files.
  if (!board.held_dir.empty()) {
    const std::string held = dir + "/" + board.held_dir;
    fs::create_directories(held, ec);
    for (const BoardFile& f : board.files) {
      if (!f.on_disk) continue;
      // A name may hold a NUL with more bytes behind it; the host file is named by the part before
      // it. Without a NUL, find gives npos and substr takes the whole name.
      const std::string path = held + "/" + f.name.substr(0, f.name.find('\0'));
      if (!write_bytes(path, f.content)) {
        error = "cannot write " + path;
        return false;
      }
    }
  }

  // Time stamps, last.
  if (board.users_mtime != 0 && !set_mtime(users_path, board.users_mtime)) {
    error = "cannot set the time of " + users_path;
    return false;
  }
  if (board.table_mtime != 0) {
    const std::string table = dir + "/" + schema::kUsersDataFile;
    if (!set_mtime(table, board.table_mtime)) {
      error = "cannot set the time of " + table;
      return false;
    }
  }
  return true;
}

bool copy_board(const std::string& from, const std::string& to, std::string& error) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive, ec);
  if (ec) {
    error = "cannot copy " + from + " to " + to + ": " + ec.message();
    return false;
  }
  // fs::copy does not promise to keep times, so a second walk over the source sets them on the
  // copies, finding each by its path relative to from.
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string target = (fs::path(to) / fs::relative(it->path(), from)).string();
    struct stat st;
    bool kept = ::stat(it->path().c_str(), &st) == 0;
    if (kept) {
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      kept = ::utimensat(AT_FDCWD, target.c_str(), times, 0) == 0;
    }
    if (!kept) {
      error = "cannot give " + target + " the time of its original";
      return false;
    }
  }
  // A failed increment ends the loop with ec set, which tells a listing cut short from a finished
  // one.
  if (ec) error = "cannot list " + from + ": " + ec.message();
  return !ec;
}

}  // namespace tools
