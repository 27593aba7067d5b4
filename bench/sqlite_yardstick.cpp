// vlsqlite: the yardstick for the whole-process benchmarks.  The same
// logical work as vlresync and `vlcdb exec`, done with SQLite at its default
// durability (rollback journal, synchronous FULL), indexed tables, one
// transaction where the program commits once, one visit per record:
//
//   vlsqlite load DIR       board.txt of DIR into DIR/board.sqlite (untimed)
//   vlsqlite rebuild DIR    users table rebuilt from DIR/BBS/USERS
//   vlsqlite nightly DIR    freshen (or no update), three passes, sweep
//   vlsqlite exec DIR FILE  the key script FILE against the users table
//
// Console lines go to standard output, notices to DIR/VMESSAGE.1, held
// files lie in DIR/HELD, as for the program.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/yardstick_input.h"

namespace {

using namespace yardstick;

// Null until open_db sets it. exec, die and each Stmt all work on this one connection, so they
// share its transaction.
sqlite3* g_db = nullptr;

// sqlite3_open leaves a handle even when it fails, so the error text can be had for that case too.
// Exiting runs no COMMIT, so whatever an open transaction had changed is not kept.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "vlsqlite: %s: %s\n", what, g_db ? sqlite3_errmsg(g_db) : "");
  std::exit(2);
}

// Runs SQL without bound values. One string may hold several statements, as the schema strings do.
void exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(g_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "vlsqlite: %s: %s\n", sql, err ? err : "");
    std::exit(2);
  }
}

// A prepared statement, finalized with its object. Preparing resolves table names through g_db, so
// a Stmt can be made only once the database is open and its tables exist. The cycle is bind, then
// run(); or bind, row(), read columns, reset(). SQLite refuses new bindings on a statement that
// was stepped and not reset. Parameters count from 1, columns from 0.
class Stmt {
 public:
  explicit Stmt(const char* sql) {
    if (sqlite3_prepare_v2(g_db, sql, -1, &s_, nullptr) != SQLITE_OK) die(sql);
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be gone before the statement
    // is stepped.
    sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& num(int i, long long v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  bool row() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) die("step");
    return false;
  }
  void run() {
    while (row()) {
    }
    reset();
  }
  // Ends the current result, so columns must be read before it. The bindings go back to NULL, so
  // each round binds all its values again.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  long long col_num(int i) { return sqlite3_column_int64(s_, i); }
  std::string col_text(int i) {
    // The pointer is null for a NULL column, which becomes an empty string. SQLite's buffer does
    // not outlive the next step or reset, hence the copy.
    const unsigned char* t = sqlite3_column_text(s_, i);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

void open_db(const std::string& dir) {
  if (sqlite3_open((dir + "/board.sqlite").c_str(), &g_db) != SQLITE_OK) die("open");
}

// The users table alone: all that the rebuild makes.
const char* kUsersSchema =
    "CREATE TABLE IF NOT EXISTS users(name TEXT COLLATE NOCASE, level INT, level_date INT,"
    " users_rec INT);"
    "CREATE INDEX IF NOT EXISTS users_name ON users(name);";

// No foreign keys tie recipients.file or members.grp to their parent rows; the nightly passes
// delete the orphans themselves. Names declared NOCASE match whatever their ASCII case.
const char* kOtherSchema =
    "CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE,"
    " uploader TEXT, expires INT);"
    "CREATE INDEX IF NOT EXISTS files_name ON files(name);"
    "CREATE TABLE IF NOT EXISTS recipients(id INTEGER PRIMARY KEY, file INT, name TEXT"
    " COLLATE NOCASE);"
    "CREATE INDEX IF NOT EXISTS recipients_name ON recipients(name);"
    "CREATE INDEX IF NOT EXISTS recipients_file ON recipients(file);"
    "CREATE TABLE IF NOT EXISTS groups(id INTEGER PRIMARY KEY, name TEXT, host TEXT COLLATE"
    " NOCASE);"
    "CREATE INDEX IF NOT EXISTS groups_host ON groups(host);"
    "CREATE TABLE IF NOT EXISTS members(id INTEGER PRIMARY KEY, grp INT, name TEXT COLLATE"
    " NOCASE);"
    "CREATE INDEX IF NOT EXISTS members_name ON members(name);";

// Starts from an empty database. The old journal goes too, since SQLite could take one left behind
// for an unfinished transaction and play it back into the new file. The result holds the users
// table alone, while nightly also needs the tables that load makes.
int rebuild(const std::string& dir) {
  ::unlink((dir + "/board.sqlite").c_str());
  ::unlink((dir + "/board.sqlite-journal").c_str());
  open_db(dir);
  std::puts("Rebuilding users; please wait...");
  // One transaction, one commit, as the program's rebuild commits once.
  exec("BEGIN");
  exec(kUsersSchema);
  // Prepared after the schema has run, because the table must exist by then. The index on name is
  // not unique, so two USERS records with one name give two rows.
  Stmt ins("INSERT INTO users VALUES(?,?,?,?)");
  long stored = 0;
  read_stored_users(dir, [&](const UserRow& u) {
    ins.text(1, u.name).num(2, u.level).num(3, u.level_date).num(4, u.position).run();
    ++stored;
  });
  exec("COMMIT");
  std::printf("Done. Total Users on File: %ld\n", stored);
  sqlite3_close(g_db);
  return 0;
}

// --- the nightly run ---------------------------------------------------------

void freshen(const std::string& dir) {
  const std::time_t users_time = mtime_of(dir + "/BBS/USERS");
  const std::time_t table_time = mtime_of(dir + "/board.sqlite");
  // A missing USERS file has time 0 and so lands here as well.
  if (table_time >= users_time) {
    exec("BEGIN");
    // Sets one row's level to the value it already has, so the data stays as it was. On an empty
    // table min(rowid) is NULL and no row matches.
    exec("UPDATE users SET level = level WHERE rowid = (SELECT min(rowid) FROM users)");
    exec("COMMIT");
    std::puts("No update neccesary.");
    return;
  }
  // The window is a whole day, not a moment: a table last written on 1 January 2025 at noon gives
  // 20250101, and records active earlier that day are examined again.
  const long window = date_number(table_time);
  std::puts("Freshening Users Database; please wait...");
  exec("BEGIN");
  Stmt find("SELECT rowid, level, level_date, users_rec FROM users WHERE name = ?");
  Stmt ins("INSERT INTO users VALUES(?,?,?,?)");
  Stmt upd("UPDATE users SET level = ?, level_date = ? WHERE rowid = ?");
  long changed = 0;
  read_active_users(dir, window, [&](const UserRow& u) {
    find.text(1, u.name);
    if (!find.row()) {
      // The lookup is reset on both paths, before any write and before the next name is bound. A
      // name met twice in USERS finds the row inserted the first time, as both run in one
      // transaction.
      find.reset();
      ins.text(1, u.name).num(2, u.level).num(3, u.level_date).num(4, u.position).run();
      ++changed;
      return;
    }
    const long long rowid = find.col_num(0);
    const bool same = find.col_num(1) == u.level && find.col_num(2) == u.level_date;
    find.reset();
    if (same) return;
    // users_rec is left alone: an existing row keeps the position it was stored with.
    upd.num(1, u.level).num(2, u.level_date).num(3, rowid).run();
    ++changed;
  });
  exec("COMMIT");
  std::printf("Done. Total Users Updated: %ld\n", changed);
}

bool is_user(Stmt& find, const std::string& name) {
  find.text(1, name);
  const bool found = find.row();
  find.reset();
  return found;
}

void validate_hosts() {
  std::puts("Validating Group Hosts");
  Stmt find("SELECT 1 FROM users WHERE name = ?");
  Stmt scan("SELECT id, name, host FROM groups WHERE host <> '' ORDER BY host");
  Stmt clear("UPDATE groups SET host = '' WHERE id = ?");
  // The ids are collected first and the rows changed after the scan is reset, because changing
  // host while a scan ordered by host is under way could alter which rows it meets. The two passes
  // below do the same with their deletes.
  std::vector<long long> gone;
  while (scan.row()) {
    const std::string host = scan.col_text(2);
    if (is_user(find, host)) continue;
    std::printf("%s removed as Host of Group %s\n", host.c_str(), scan.col_text(1).c_str());
    gone.push_back(scan.col_num(0));
  }
  scan.reset();
  for (long long id : gone) clear.num(1, id).run();
}

void validate_members() {
  std::puts("Validating Group Members");
  // Members of groups that no longer exist go without a console line. The join below would not
  // show them.
  exec("DELETE FROM members WHERE grp NOT IN (SELECT id FROM groups)");
  Stmt find("SELECT 1 FROM users WHERE name = ?");
  Stmt scan(
      "SELECT members.id, members.name, groups.name FROM members JOIN groups ON"
      " groups.id = members.grp ORDER BY members.name");
  Stmt del("DELETE FROM members WHERE id = ?");
  std::vector<long long> gone;
  while (scan.row()) {
    const std::string name = scan.col_text(1);
    if (is_user(find, name)) continue;
    std::printf("%s removed as Member of Group %s\n", name.c_str(), scan.col_text(2).c_str());
    gone.push_back(scan.col_num(0));
  }
  scan.reset();
  for (long long id : gone) del.num(1, id).run();
}

// Must run before sweep: a file whose only recipient is dropped here is then found there as having
// no more recipients. Each dropped name also gives a notice with the file's uploader first.
void validate_recipients(Notices& notices) {
  std::puts("Validating File Recipients");
  exec("DELETE FROM recipients WHERE file NOT IN (SELECT id FROM files)");
  Stmt find("SELECT 1 FROM users WHERE name = ?");
  Stmt scan(
      "SELECT recipients.id, recipients.name, files.name, files.uploader FROM recipients JOIN"
      " files ON files.id = recipients.file ORDER BY recipients.name");
  Stmt del("DELETE FROM recipients WHERE id = ?");
  std::vector<long long> gone;
  while (scan.row()) {
    const std::string name = scan.col_text(1);
    if (is_user(find, name)) continue;
    std::printf("%s removed as Recipient of File %s\n", name.c_str(), scan.col_text(2).c_str());
    notices.write(8, scan.col_text(3), name, scan.col_text(2));
    gone.push_back(scan.col_num(0));
  }
  scan.reset();
  for (long long id : gone) del.num(1, id).run();
}

void sweep(const std::string& dir, Notices& notices, std::vector<std::string>& unlinks) {
  std::puts("Checking for Expired or Missing Files");
  const long now = today();
  Stmt scan("SELECT id, name, uploader, expires FROM files ORDER BY name");
  Stmt members("SELECT id, name FROM recipients WHERE file = ? ORDER BY id");
  Stmt del_recipients("DELETE FROM recipients WHERE file = ?");
  Stmt del_file("DELETE FROM files WHERE id = ?");
  std::vector<long long> gone;
  while (scan.row()) {
    const std::string name = scan.col_text(1);
    const std::string path = dir + "/HELD/" + name;
    // A file is kept through its expiry day: with expires 20250101 it stays on that day and goes
    // on 20250102. An expired file is not looked up on disk, so expiry is the reason given even if
    // it is missing too.
    const bool expired = scan.col_num(3) < now;
    struct stat st;
    if (!expired && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) continue;
    std::printf(expired ? "File %s deleted due to expiration date.\n"
                        : "File %s deleted due to not found on disk.\n",
                name.c_str());
    const long long id = scan.col_num(0);
    members.num(1, id);
    while (members.row()) {
      const std::string who = members.col_text(1);
      std::printf("   Recipient %s will not receive the file.\n", who.c_str());
      // Each recipient gives two notices with the names swapped, codes 6 and 7 for an expired
      // file, 9 and 10 for a missing one.
      notices.write(expired ? 6 : 9, who, scan.col_text(2), name);
      notices.write(expired ? 7 : 10, scan.col_text(2), who, name);
    }
    members.reset();
    // Only noted here; nightly removes the files once the commit has succeeded.
    unlinks.push_back(path);
    gone.push_back(id);
  }
  scan.reset();
  for (long long id : gone) {
    del_recipients.num(1, id).run();
    del_file.num(1, id).run();
  }

  // Prepared and stepped after the deletes above, so a file already reported as expired or missing
  // is not reported again. These files have no recipients left, and no notice is written for them.
  Stmt lonely(
      "SELECT id, name FROM files WHERE NOT EXISTS (SELECT 1 FROM recipients WHERE"
      " recipients.file = files.id) ORDER BY name");
  gone.clear();
  while (lonely.row()) {
    const std::string name = lonely.col_text(1);
    std::printf("File %s deleted due to no more recipients.\n", name.c_str());
    unlinks.push_back(dir + "/HELD/" + name);
    gone.push_back(lonely.col_num(0));
  }
  lonely.reset();
  for (long long id : gone) del_file.num(1, id).run();
}

int nightly(const std::string& dir) {
  open_db(dir);
  // Commits on its own before the passes, which then check names against the refreshed users.
  freshen(dir);
  // The passes and the sweep in one transaction, as the program commits
  // them together; the held files go after the commit.
  std::vector<std::string> unlinks;
  {
    // The block closes after COMMIT, so the notices are flushed and synced before the first held
    // file is unlinked. An SQL failure exits before either.
    Notices notices(dir);
    exec("BEGIN");
    validate_hosts();
    validate_members();
    validate_recipients(notices);
    sweep(dir, notices, unlinks);
    exec("COMMIT");
  }
  for (const std::string& path : unlinks) ::unlink(path.c_str());
  sqlite3_close(g_db);
  return 0;
}

// --- loading a board description --------------------------------------------

int load(const std::string& dir) {
  ::unlink((dir + "/board.sqlite").c_str());
  open_db(dir);
  exec(kUsersSchema);
  exec(kOtherSchema);
  exec("BEGIN");
  Stmt user("INSERT INTO users VALUES(?,?,?,?)");
  Stmt file("INSERT INTO files VALUES(?,?,?,?)");
  // The id is left out, so SQLite numbers the rows in the order of board.txt. sweep lists a file's
  // recipients in that order.
  Stmt recipient("INSERT INTO recipients(file, name) VALUES(?,?)");
  Stmt group("INSERT INTO groups VALUES(?,?,?)");
  Stmt member("INSERT INTO members(grp, name) VALUES(?,?)");
  // The first field picks the table and the field count must match: R, 3, ANNA makes ANNA a
  // recipient of file 3. Any other line, a blank one included, ends the program before the commit.
  read_board(dir, [&](const std::vector<std::string>& f) {
    if (f[0] == "T" && f.size() == 5) {
      user.text(1, f[1])
          .num(2, std::atol(f[2].c_str()))
          .num(3, std::atol(f[3].c_str()))
          .num(4, std::atol(f[4].c_str()))
          .run();
    } else if (f[0] == "F" && f.size() == 5) {
      file.num(1, std::atol(f[1].c_str()))
          .text(2, f[2])
          .text(3, f[3])
          .num(4, std::atol(f[4].c_str()))
          .run();
    } else if (f[0] == "R" && f.size() == 3) {
      recipient.num(1, std::atol(f[1].c_str())).text(2, f[2]).run();
    } else if (f[0] == "G" && f.size() == 4) {
      group.num(1, std::atol(f[1].c_str())).text(2, f[2]).text(3, f[3]).run();
    } else if (f[0] == "M" && f.size() == 3) {
      member.num(1, std::atol(f[1].c_str())).text(2, f[2]).run();
    } else {
      die("malformed board.txt line");
    }
  });
  exec("COMMIT");
  sqlite3_close(g_db);
  return 0;
}

// --- the key script ----------------------------------------------------------

// Lines of the script: "find NAME", "store NAME", "delete NAME"; one
// answer line per command on standard output.
int exec_script(const std::string& dir, const std::string& script) {
  open_db(dir);
  exec("BEGIN");
  // Finds the name or the next higher one. With ALPHA and CHARLIE stored, "find BRAVO" answers 6
  // and CHARLIE's row, "find ALPHA" answers 0 and its row, and "find DELTA" answers a bare 6.
  Stmt find(
      "SELECT rowid, name, level, level_date, users_rec FROM users WHERE name >= ?"
      " ORDER BY name LIMIT 1");
  Stmt ins("INSERT INTO users VALUES(?,10,20250101,0)");
  // Of several rows with the name only the lowest rowid goes. The answer is 0 even when none
  // matched.
  Stmt del("DELETE FROM users WHERE rowid = (SELECT min(rowid) FROM users WHERE name = ?)");
  std::ifstream in(script);
  if (!in) die("script");
  for (std::string line; std::getline(in, line);) {
    // Only the first space splits, so a name may hold spaces itself. Lines without a space are
    // skipped.
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string op = line.substr(0, space);
    const std::string name = line.substr(space + 1);
    if (op == "find") {
      find.text(1, name);
      if (find.row())
        std::printf("%d %s %lld %lld %lld\n", find.col_text(1) == name ? 0 : 6,
                    find.col_text(1).c_str(), find.col_num(2), find.col_num(3), find.col_num(4));
      else
        std::puts("6");
      find.reset();
    } else if (op == "store") {
      ins.text(1, name).run();
      std::puts("0");
    } else if (op == "delete") {
      del.text(1, name).run();
      std::puts("0");
    }
  }
  exec("COMMIT");
  sqlite3_close(g_db);
  return 0;
}

}  // namespace

// The exit status is 0 when the work is done and 2 for a usage, SQL or input error.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vlsqlite load|rebuild|nightly|exec DIR [SCRIPT]\n");
    return 2;
  }
  const std::string what = argv[1];
  const std::string dir = argv[2];
  if (what == "load") return load(dir);
  if (what == "rebuild") return rebuild(dir);
  if (what == "nightly") return nightly(dir);
  if (what == "exec" && argc == 4) return exec_script(dir, argv[3]);
  std::fprintf(stderr, "vlsqlite: unknown work '%s'\n", what.c_str());
  return 2;
}
