// vllmdb: the second yardstick, LMDB beside SQLite.  The same logical work as
// vlsqlite and vlresync, with LMDB at its default durability (a synced
// commit): each table a map from a record number to its record, each index a
// map from a value to the record numbers that carry it (duplicates kept in
// storing order, as the record numbers rise), one write transaction where
// the program commits once:
//
//   vllmdb load DIR       board.txt of DIR into DIR/board.lmdb (untimed)
//   vllmdb rebuild DIR    users table rebuilt from DIR/BBS/USERS
//   vllmdb nightly DIR    freshen (or no update), three passes, sweep
//
// Console lines go to standard output, notices to DIR/VMESSAGE.1, held
// files lie in DIR/HELD, as for the program.
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/yardstick_input.h"

namespace {

using namespace yardstick;

void check(int rc, const char* what) {
  if (rc != 0) fail(std::string(what) + ": " + mdb_strerror(rc));
}

MDB_env* g_env = nullptr;

// The limits have to be set before the environment is opened. Sixteen named databases leave room
// for the eleven in Tables, and the map size of 2 GiB is the most the file can grow to. With
// MDB_NOSUBDIR the path is the data file itself, and the lock file lies beside it with "-lock"
// added.
void open_env(const std::string& dir) {
  check(mdb_env_create(&g_env), "env");
  check(mdb_env_set_maxdbs(g_env, 16), "maxdbs");
  check(mdb_env_set_mapsize(g_env, std::size_t(1) << 31), "mapsize");
  check(mdb_env_open(g_env, (dir + "/board.lmdb").c_str(), MDB_NOSUBDIR, 0644), "open");
}

// --- values ------------------------------------------------------------------

void put_u32(std::string& s, std::uint32_t v) {
  // The low byte goes first, so 0x01020304 is stored as 04 03 02 01 on any machine.
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}
std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended and spoiling the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Both forms point at the caller's memory and copy nothing. A temporary string lasts until the end
// of the full expression, which covers a put or get in the same statement; a record number has to
// be a named variable.
MDB_val val_of(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
MDB_val val_of(std::uint32_t& id) { return MDB_val{sizeof id, &id}; }
std::string text_of(const MDB_val& v) {
  return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
}
std::uint32_t id_of(const MDB_val& v) {
  std::uint32_t id;
  // Copied bytewise, as LMDB does not promise that a value is aligned for an integer.
  std::memcpy(&id, v.mv_data, sizeof id);
  return id;
}
// Index keys end in a NUL, so that an empty value is still a key and the
// order of values is kept.
std::string key_of(const std::string& value) { return value + '\0'; }
std::string value_of_key(const MDB_val& v) {
  return std::string(static_cast<const char*>(v.mv_data), v.mv_size - 1);
}

// --- one write transaction and its tables -----------------------------------

class Txn {
 public:
  // LMDB allows one write transaction at a time, so an earlier Txn must have ended before the next
  // one begins.
  Txn() { check(mdb_txn_begin(g_env, nullptr, 0, &t_), "begin"); }
  ~Txn() {
    // Leaving without commit() discards the changes; commit() clears t_, so a finished transaction
    // is not aborted.
    if (t_) mdb_txn_abort(t_);
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  void commit() {
    check(mdb_txn_commit(t_), "commit");
    t_ = nullptr;
  }
  MDB_txn* get() const { return t_; }

  // A table: record numbers to records.
  MDB_dbi table(const char* name) {
    MDB_dbi d;
    check(mdb_dbi_open(t_, name, MDB_CREATE | MDB_INTEGERKEY, &d), name);
    return d;
  }
  // An index: values to the record numbers carrying them, in rising order.
  MDB_dbi index(const char* name, unsigned extra = 0) {
    MDB_dbi d;
    // Equal keys keep several record numbers, sorted as integers and not as bytes. `extra` adds
    // MDB_INTEGERKEY for an index whose key is itself a record number.
    check(mdb_dbi_open(t_, name, MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP | extra,
                       &d),
          name);
    return d;
  }

  // With MDB_APPEND the key must be greater than those already in the table, or the put fails.
  void put(MDB_dbi d, MDB_val k, MDB_val v, unsigned flags = 0) {
    check(mdb_put(t_, d, &k, &v, flags), "put");
  }
  // On an index this yields the lowest record number of the key. The value points into the
  // database and is good only until the next write or the end of the transaction, so callers
  // decode or copy it first.
  bool get(MDB_dbi d, MDB_val k, MDB_val& v) {
    const int rc = mdb_get(t_, d, &k, &v);
    if (rc == MDB_NOTFOUND) return false;
    check(rc, "get");
    return true;
  }
  // On an index, `v` picks the single pair to delete; without it all record numbers under the key
  // would go. A missing entry is an error here.
  void del(MDB_dbi d, MDB_val k, MDB_val* v = nullptr) { check(mdb_del(t_, d, &k, v), "del"); }

 private:
  MDB_txn* t_ = nullptr;
};

class Cursor {
 public:
  Cursor(Txn& t, MDB_dbi d) { check(mdb_cursor_open(t.get(), d, &c_), "cursor"); }
  ~Cursor() { mdb_cursor_close(c_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  // Returns false at the end of the data or when the key is absent; other errors go to check(). On
  // success `key` and `data` point into the database.
  bool go(MDB_cursor_op op) {
    const int rc = mdb_cursor_get(c_, &key, &data, op);
    if (rc == MDB_NOTFOUND) return false;
    check(rc, "cursor get");
    return true;
  }
  // MDB_SET_KEY needs an exact match and stops at its first record number; go(MDB_NEXT_DUP) then
  // walks the rest of the same key.
  bool seek(MDB_val k, MDB_cursor_op op = MDB_SET_KEY) {
    key = k;
    return go(op);
  }
  MDB_val key{}, data{};

 private:
  MDB_cursor* c_ = nullptr;
};

// The first record number of an index value, if any.
bool first_of(Txn& t, MDB_dbi index, const std::string& value, std::uint32_t& id) {
  MDB_val v;
  if (!t.get(index, val_of(key_of(value)), v)) return false;
  id = id_of(v);
  return true;
}

void index_put(Txn& t, MDB_dbi index, const std::string& value, std::uint32_t id) {
  t.put(index, val_of(key_of(value)), val_of(id));
}
void index_del(Txn& t, MDB_dbi index, const std::string& value, std::uint32_t id) {
  MDB_val v = val_of(id);
  t.del(index, val_of(key_of(value)), &v);
}

// --- records -------------------------------------------------------------------

struct User {
  std::string name;
  long level = 0, level_date = 0, users_rec = 0;
  // One byte of level, four of level_date, four of users_rec, then the name up to the end, which
  // is why decode() finds the name at offset 9. The level has to fit 0 to 255 to come back
  // unchanged.
  std::string encode() const {
    std::string s;
    s += char(level);
    put_u32(s, std::uint32_t(level_date));
    put_u32(s, std::uint32_t(users_rec));
    return s + name;
  }
  static User decode(const MDB_val& v) {
    const char* p = static_cast<const char*>(v.mv_data);
    return User{std::string(p + 9, v.mv_size - 9), static_cast<unsigned char>(p[0]),
                long(get_u32(p + 1)), long(get_u32(p + 5))};
  }
};

// A record of a number and a name (recipients, members: file or group; files:
// expiry), and a second text after a NUL (files: uploader; groups: host).
struct Row {
  std::uint32_t number = 0;
  std::string name, second;
  std::string encode() const {
    std::string s;
    put_u32(s, number);
    return s + name + '\0' + second;
  }
  static Row decode(const MDB_val& v) {
    const std::string s = text_of(v);
    // The search starts behind the number, whose own bytes may be zero: 7 is stored as 07 00 00
    // 00. With the name GROUP1 the separator is then found at offset 10. A name must not hold a
    // NUL itself.
    const std::size_t nul = s.find('\0', 4);
    return Row{get_u32(s.data()), s.substr(4, nul - 4),
               nul == std::string::npos ? std::string() : s.substr(nul + 1)};
  }
};

struct Tables {
  MDB_dbi users, users_name;
  MDB_dbi files, files_name, recipients, recipients_name, recipients_file;
  MDB_dbi groups, groups_host, members, members_name;
  // Opens the databases and creates those that do not exist yet. With users_only the other handles
  // stay unset and must not be used.
  explicit Tables(Txn& t, bool users_only = false) {
    users = t.table("users");
    users_name = t.index("users_name");
    if (users_only) return;
    files = t.table("files");
    files_name = t.index("files_name");
    recipients = t.table("recipients");
    recipients_name = t.index("recipients_name");
    recipients_file = t.index("recipients_file", MDB_INTEGERKEY);
    groups = t.table("groups");
    groups_host = t.index("groups_host");
    members = t.table("members");
    members_name = t.index("members_name");
  }
};

// An empty table gives 0, so the first number handed out after it is 1.
std::uint32_t last_id(Txn& t, MDB_dbi table) {
  Cursor c(t, table);
  return c.go(MDB_LAST) ? id_of(c.key) : 0;
}

// --- the rebuild -----------------------------------------------------------------

int rebuild(const std::string& dir) {
  ::unlink((dir + "/board.lmdb").c_str());
  ::unlink((dir + "/board.lmdb-lock").c_str());
  // Both database files are removed before this, so numbering can start at 1 and MDB_APPEND holds.
  // The file is then made with the two users databases only, and tables from an earlier load are
  // gone.
  open_env(dir);
  std::puts("Rebuilding users; please wait...");
  Txn t;
  Tables tables(t, true);
  std::uint32_t stored = 0;
  read_stored_users(dir, [&](const UserRow& row) {
    const User u{row.name, row.level, row.level_date, row.position};
    std::uint32_t id = ++stored;
    t.put(tables.users, val_of(id), val_of(u.encode()), MDB_APPEND);
    index_put(t, tables.users_name, u.name, id);
  });
  t.commit();
  std::printf("Done. Total Users on File: %u\n", stored);
  mdb_env_close(g_env);
  return 0;
}

// --- the nightly run ---------------------------------------------------------------

void freshen(const std::string& dir) {
  // Both times are read before the transaction, since its commit writes board.lmdb and so moves
  // that file's time.
  const std::time_t users_time = mtime_of(dir + "/BBS/USERS");
  const std::time_t table_time = mtime_of(dir + "/board.lmdb");
  Txn t;
  Tables tables(t, true);
  if (table_time >= users_time) {
    Cursor first(t, tables.users_name);
    if (first.go(MDB_FIRST)) {
      std::uint32_t id = id_of(first.data);
      MDB_val v;
      if (t.get(tables.users, val_of(id), v)) {
        // The value is copied out because it points into the page that the put is about to touch.
        // Storing the same bytes again still leaves the commit a changed page to write.
        const std::string same = text_of(v);
        t.put(tables.users, val_of(id), val_of(same));
      }
    }
    t.commit();
    std::puts("No update neccesary.");
    return;
  }
  const long window = date_number(table_time);
  std::puts("Freshening Users Database; please wait...");
  // New users are numbered on from the highest record, as 501 after 500, which keeps the keys
  // rising for MDB_APPEND.
  std::uint32_t next = last_id(t, tables.users);
  long changed = 0;
  read_active_users(dir, window, [&](const UserRow& row) {
    std::uint32_t id = 0;
    if (!first_of(t, tables.users_name, row.name, id)) {
      id = ++next;
      t.put(tables.users, val_of(id),
            val_of(User{row.name, row.level, row.level_date, row.position}.encode()), MDB_APPEND);
      index_put(t, tables.users_name, row.name, id);
      ++changed;
      return;
    }
    MDB_val v;
    if (!t.get(tables.users, val_of(id), v)) fail("users index");
    User u = User::decode(v);
    // Only the level and its date count as a change. A new position in the USERS file is neither
    // compared nor stored for a known user.
    if (u.level == row.level && u.level_date == row.level_date) return;
    u.level = row.level;
    u.level_date = row.level_date;
    t.put(tables.users, val_of(id), val_of(u.encode()));
    ++changed;
  });
  t.commit();
  std::printf("Done. Total Users Updated: %ld\n", changed);
}

bool is_user(Txn& t, const Tables& tables, const std::string& name) {
  std::uint32_t id;
  return first_of(t, tables.users_name, name, id);
}

Row row_at(Txn& t, MDB_dbi table, std::uint32_t id) {
  MDB_val v;
  if (!t.get(table, val_of(id), v)) fail("record missing");
  return Row::decode(v);
}

// A group whose host is no longer a user stays, but with an empty host and without its entry in
// the host index. The scan only collects the groups, so that the deletions do not shift entries
// under the cursor.
void validate_hosts(Txn& t, const Tables& tables) {
  std::puts("Validating Group Hosts");
  std::vector<std::pair<std::string, std::uint32_t>> gone;
  Cursor scan(t, tables.groups_host);
  for (bool more = scan.go(MDB_FIRST); more; more = scan.go(MDB_NEXT)) {
    const std::string host = value_of_key(scan.key);
    if (is_user(t, tables, host)) continue;
    const std::uint32_t id = id_of(scan.data);
    std::printf("%s removed as Host of Group %s\n", host.c_str(),
                row_at(t, tables.groups, id).name.c_str());
    gone.emplace_back(host, id);
  }
  for (auto& [host, id] : gone) {
    // The row is decoded into a copy, changed and stored whole; the index entry is deleted under
    // the old name, which is why `gone` keeps the host.
    Row g = row_at(t, tables.groups, id);
    g.second.clear();
    t.put(tables.groups, val_of(id), val_of(g.encode()));
    index_del(t, tables.groups_host, host, id);
  }
}

// Members or recipients: those whose owner is gone first, then those who
// are no longer users, in name order.
template <class Removed>
void validate_belonging(Txn& t, const Tables& tables, MDB_dbi table, MDB_dbi by_name,
                        MDB_dbi owners, Removed removed,
                        const std::function<void(std::uint32_t, const Row&)>& drop) {
  // The orphans are dropped without a console line. They have to go first, because the second scan
  // looks up the owner of each record it reports, and row_at() fails if there is none.
  std::vector<std::uint32_t> orphans;
  {
    Cursor all(t, table);
    for (bool more = all.go(MDB_FIRST); more; more = all.go(MDB_NEXT)) {
      std::uint32_t owner = Row::decode(all.data).number;
      MDB_val v;
      if (!t.get(owners, val_of(owner), v)) orphans.push_back(id_of(all.key));
    }
  }
  for (std::uint32_t id : orphans) drop(id, row_at(t, table, id));
  std::vector<std::uint32_t> gone;
  Cursor scan(t, by_name);
  for (bool more = scan.go(MDB_FIRST); more; more = scan.go(MDB_NEXT)) {
    const std::string name = value_of_key(scan.key);
    if (is_user(t, tables, name)) continue;
    const std::uint32_t id = id_of(scan.data);
    // Reported during the scan, and so in name order; the deletions wait until the scan is over.
    removed(name, row_at(t, owners, row_at(t, table, id).number));
    gone.push_back(id);
  }
  for (std::uint32_t id : gone) drop(id, row_at(t, table, id));
}

void validate_members(Txn& t, const Tables& tables) {
  std::puts("Validating Group Members");
  validate_belonging(
      t, tables, tables.members, tables.members_name, tables.groups,
      [](const std::string& name, const Row& group) {
        std::printf("%s removed as Member of Group %s\n", name.c_str(), group.name.c_str());
      },
      [&](std::uint32_t id, const Row& m) {
        index_del(t, tables.members_name, m.name, id);
        t.del(tables.members, val_of(id));
      });
}

// Takes the row as well as the number, since the row holds the keys of both index entries. The
// record itself is deleted last.
void drop_recipient(Txn& t, const Tables& tables, std::uint32_t id, const Row& r) {
  index_del(t, tables.recipients_name, r.name, id);
  std::uint32_t file = r.number;
  MDB_val k = val_of(file), v = val_of(id);
  const int rc = mdb_del(t.get(), tables.recipients_file, &k, &v);
  // An entry already absent from the file index is accepted here, unlike in Txn::del(), so the
  // call is made directly.
  if (rc != 0 && rc != MDB_NOTFOUND) check(rc, "del");
  t.del(tables.recipients, val_of(id));
}

void validate_recipients(Txn& t, const Tables& tables, Notices& notices) {
  std::puts("Validating File Recipients");
  validate_belonging(
      t, tables, tables.recipients, tables.recipients_name, tables.files,
      [&](const std::string& name, const Row& file) {
        std::printf("%s removed as Recipient of File %s\n", name.c_str(), file.name.c_str());
        notices.write(8, file.second, name, file.name);
      },
      [&](std::uint32_t id, const Row& r) { drop_recipient(t, tables, id, r); });
}

// Two passes over the files in name order: first those expired or not on disk, then those left
// without recipients. Paths are only added to `unlinks`; the caller deletes them.
void sweep(const std::string& dir, Txn& t, const Tables& tables, Notices& notices,
           std::vector<std::string>& unlinks) {
  std::puts("Checking for Expired or Missing Files");
  const long now = today();
  std::vector<std::uint32_t> gone;
  {
    Cursor scan(t, tables.files_name);
    for (bool more = scan.go(MDB_FIRST); more; more = scan.go(MDB_NEXT)) {
      const std::uint32_t id = id_of(scan.data);
      const Row f = row_at(t, tables.files, id);
      const std::string path = dir + "/HELD/" + f.name;
      // A file whose number equals today's is kept, as only a smaller one has expired.
      const bool expired = long(f.number) < now;
      struct stat st;
      // The disk is not asked about an expired file. For the others, something other than a
      // regular file under that name counts as not found.
      if (!expired && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) continue;
      std::printf(expired ? "File %s deleted due to expiration date.\n"
                          : "File %s deleted due to not found on disk.\n",
                  f.name.c_str());
      Cursor members(t, tables.recipients_file);
      std::uint32_t key = id;
      // A file without recipients makes seek() fail at once, so it gets its console line but no
      // notices.
      for (bool m = members.seek(val_of(key)); m; m = members.go(MDB_NEXT_DUP)) {
        const std::string who = row_at(t, tables.recipients, id_of(members.data)).name;
        std::printf("   Recipient %s will not receive the file.\n", who.c_str());
        // Each recipient causes two notices, 6 and 7 for an expired file or 9 and 10 for a missing
        // one, with the recipient's and the uploader's names changing places between them.
        notices.write(expired ? 6 : 9, who, f.second, f.name);
        notices.write(expired ? 7 : 10, f.second, who, f.name);
      }
      unlinks.push_back(path);
      gone.push_back(id);
    }
  }
  auto drop_file = [&](std::uint32_t id) {
    // The name for the index entry comes from the record, so this has to run before the record is
    // deleted.
    index_del(t, tables.files_name, row_at(t, tables.files, id).name, id);
    t.del(tables.files, val_of(id));
  };
  for (std::uint32_t id : gone) {
    // The numbers are gathered first, because drop_recipient() deletes the very entries that this
    // cursor walks.
    std::vector<std::uint32_t> recipients;
    {
      Cursor members(t, tables.recipients_file);
      std::uint32_t key = id;
      for (bool m = members.seek(val_of(key)); m; m = members.go(MDB_NEXT_DUP))
        recipients.push_back(id_of(members.data));
    }
    for (std::uint32_t r : recipients)
      drop_recipient(t, tables, r, row_at(t, tables.recipients, r));
    drop_file(id);
  }
  // The first pass has already deleted its files and their recipients, so none of them is reported
  // a second time here.
  gone.clear();
  {
    Cursor scan(t, tables.files_name);
    for (bool more = scan.go(MDB_FIRST); more; more = scan.go(MDB_NEXT)) {
      std::uint32_t id = id_of(scan.data);
      MDB_val v;
      if (t.get(tables.recipients_file, val_of(id), v)) continue;
      const std::string name = value_of_key(scan.key);
      std::printf("File %s deleted due to no more recipients.\n", name.c_str());
      unlinks.push_back(dir + "/HELD/" + name);
      gone.push_back(id);
    }
  }
  for (std::uint32_t id : gone) drop_file(id);
}

int nightly(const std::string& dir) {
  open_env(dir);
  // freshen() commits its own transaction before the next one starts, so the checks below see the
  // users it added.
  freshen(dir);
  std::vector<std::string> unlinks;
  {
    Notices notices(dir);
    Txn t;
    Tables tables(t);
    validate_hosts(t, tables);
    validate_members(t, tables);
    // Runs before sweep(), so a file that loses its last recipient here is deleted in the same
    // run.
    validate_recipients(t, tables, notices);
    sweep(dir, t, tables, notices, unlinks);
    t.commit();
  }
  // Files are unlinked only after the commit. If the run stops in between, files without a record
  // are left over, not records whose files are gone. A path already missing from the disk does no
  // harm, as the result is ignored.
  for (const std::string& path : unlinks) ::unlink(path.c_str());
  mdb_env_close(g_env);
  return 0;
}

// --- loading a board description ------------------------------------------------

int load(const std::string& dir) {
  ::unlink((dir + "/board.lmdb").c_str());
  ::unlink((dir + "/board.lmdb-lock").c_str());
  open_env(dir);
  Txn t;
  Tables tables(t);
  std::uint32_t users = 0, recipients = 0, members = 0;
  read_board(dir, [&](const std::vector<std::string>& f) {
    // Reads f[i] without a check, so each branch tests the number of fields before it is called.
    auto number = [&](std::size_t i) { return std::uint32_t(std::atol(f[i].c_str())); };
    if (f[0] == "T" && f.size() == 5) {
      std::uint32_t id = ++users;
      t.put(tables.users, val_of(id),
            val_of(User{f[1], long(number(2)), long(number(3)), long(number(4))}.encode()),
            MDB_APPEND);
      index_put(t, tables.users_name, f[1], id);
    } else if (f[0] == "F" && f.size() == 5) {
      // File and group numbers come from the description and may be in any order, so these puts go
      // without MDB_APPEND; users, recipients and members are counted up here and can use it.
      std::uint32_t id = number(1);
      t.put(tables.files, val_of(id), val_of(Row{number(4), f[2], f[3]}.encode()));
      index_put(t, tables.files_name, f[2], id);
    } else if (f[0] == "R" && f.size() == 3) {
      std::uint32_t id = ++recipients, file = number(1);
      t.put(tables.recipients, val_of(id), val_of(Row{file, f[2], ""}.encode()), MDB_APPEND);
      index_put(t, tables.recipients_name, f[2], id);
      // Filed under the file's number, so that sweep() can reach a file's recipients without
      // scanning the whole table.
      t.put(tables.recipients_file, val_of(file), val_of(id));
    } else if (f[0] == "G" && f.size() == 4) {
      std::uint32_t id = number(1);
      t.put(tables.groups, val_of(id), val_of(Row{0, f[2], f[3]}.encode()));
      // A group without a host gets no index entry; validate_hosts() would otherwise look up the
      // empty name as a user.
      if (!f[3].empty()) index_put(t, tables.groups_host, f[3], id);
    } else if (f[0] == "M" && f.size() == 3) {
      std::uint32_t id = ++members;
      t.put(tables.members, val_of(id), val_of(Row{number(1), f[2], ""}.encode()), MDB_APPEND);
      index_put(t, tables.members_name, f[2], id);
    } else {
      fail("malformed board.txt line");
    }
  });
  t.commit();
  mdb_env_close(g_env);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong arguments and an unknown work both end with status 2, before a database is opened or
  // deleted.
  if (argc != 3) {
    std::fprintf(stderr, "usage: vllmdb load|rebuild|nightly DIR\n");
    return 2;
  }
  const std::string what = argv[1];
  const std::string dir = argv[2];
  if (what == "load") return load(dir);
  if (what == "rebuild") return rebuild(dir);
  if (what == "nightly") return nightly(dir);
  std::fprintf(stderr, "vllmdb: unknown work '%s'\n", what.c_str());
  return 2;
}
