// freshen_users: the users table brought up to date with the USERS file,
// user by user for those active since the table was last written, or handed
// to the rebuild when the two no longer match.
#include <cstring>

#include "app/control_db.h"
#include "app/exit_status.h"
#include "app/interrupt.h"
#include "app/path_report.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/schema.h"
#include "app/users.h"
#include "app/users_file.h"
#include "engine/db.h"
#include "platform/dos.h"

namespace app {

namespace {

constexpr std::int32_t kNoActivity = 20000000;

dos::Handle open_users_file(const char* users_path) {
  dos::Handle h = dos::open_shared(users_path, dos::kReadOnly, dos::kShareDenyNone);
  if (h == dos::kNoHandle) {
    const int code = dos::last_error();
    dos::outf("Cannot open BBS Users File: %s\n", users_path);
    std::string host;
    if (!dos::host_path(users_path, host)) host.clear();
    dos::errf("vlresync: BBS USERS file %s (global record 4), %s\n", users_path,
              describe_failed_path(users_path, host, code).c_str());
    fail_run(kExitFailed, std::string("the BBS USERS file ") + users_path + " did not open", true);
  }
  return h;
}

// The database is closed and the USERS file too: start the rebuild from the
// USERS file's beginning.
int hand_over_to_rebuild(const char* users_path) {
  dos::Handle h = open_users_file(users_path);
  if (h == dos::kNoHandle) return kExitFailed;
  return rebuild_users(h);
}

// A file whose time could not be read, or whose open failed for another
// reason than its absence: the freshen cannot tell what changed since the
// table was written (a window of 1980 would examine every user, a rebuild
// would start from a table that may well be there).  Told on the error
// stream; the users table is left as it is.  4.
int cannot_tell(const char* doing, const char* path, dos::Handle to_close) {
  const int code = dos::last_error();
  dos::report_file_error(doing, path, code);
  if (to_close != dos::kNoHandle) dos::close_file(to_close);
  dos::outf("\nCannot tell when %s was written; the Vellora Users Database was not changed.\n",
            path);
  return fail_run(kExitFailed, std::string("cannot tell when ") + path + " was written", true);
}

// A USERS file without one whole record, while the users table holds
// users: a BBS that crashed while writing it, or a bad restore.  Rebuilt
// from it, the table would lose every user, and the passes and the sweep
// would then remove every host, member and recipient.  Nothing is changed
// unless the sysop asks for the rebuild (--rebuild-users).  The USERS
// file's position is left at its start.  kUntold when its length cannot be
// had or its position not set back (the error is the last one).
enum class Lost { kNo, kYes, kUntold };
Lost users_file_lost_its_users(dos::Handle users_file) {
  const long size = dos::seek_file(users_file, 0, dos::SeekFrom::End);
  if (size < 0 || dos::seek_file(users_file, 0, dos::SeekFrom::Start) != 0) return Lost::kUntold;
  if (size >= kUsersRecordSize) return Lost::kNo;
  return db_fetch_first(A_USERS, kKeyName, users_rec) == DB_OK ? Lost::kYes : Lost::kNo;
}

// The USERS file checked before a freshen (the database open): kExitDone
// to go on; else the run's status, with the USERS file and the database
// closed and nothing changed.
int refuse_lost_users(dos::Handle users_file, const char* users_path) {
  const Lost lost = users_file_lost_its_users(users_file);
  if (lost == Lost::kNo) return kExitDone;
  if (lost == Lost::kUntold) {
    dos::report_file_error("read", users_path, dos::last_error());
    dos::close_file(users_file);
    return users_read_failed();
  }
  dos::close_file(users_file);
  db_close();
  dos::outf(
      "\nThe BBS Users File %s holds no user record, but the Vellora Users Database\n"
      "does; it was not changed.  If the board really has no user left, run\n"
      "vlresync --rebuild-users.\n",
      users_path);
  return fail_run(kExitFailed, std::string("the BBS USERS file ") + users_path +
                                   " holds no user record while the users table does; "
                                   "nothing was changed");
}

// What the users data file tells of the table: its time stamp, no table
// (missing, or shorter than its header: a creation that was interrupted),
// or nothing for certain (its open, length or time failed otherwise; `doing`
// says which).
enum class TableStamp { kRead, kNoTable, kUntold };
TableStamp read_table_stamp(const std::string& data_name, std::uint16_t& date, std::uint16_t& time,
                            const char*& doing) {
  const dos::Handle data_file =
      dos::open_shared(data_name.c_str(), dos::kReadOnly, dos::kShareDenyNone);
  if (data_file == dos::kNoHandle) {
    doing = "open";
    return dos::is_absence(dos::last_error()) ? TableStamp::kNoTable : TableStamp::kUntold;
  }
  TableStamp stamp = TableStamp::kRead;
  const long length = dos::seek_file(data_file, 0, dos::SeekFrom::End);
  if (length < 0) {
    doing = "find the length of";
    stamp = TableStamp::kUntold;
  } else if (length < DB_FILE_HEADER_SIZE) {
    stamp = TableStamp::kNoTable;
  } else if (dos::file_date_time(data_file, date, time) != 0) {
    doing = "read the time of";
    stamp = TableStamp::kUntold;
  }
  const int code = dos::last_error();
  dos::close_file(data_file);
  dos::set_last_error(code);
  return stamp;
}

// The table is current: the first user written back unchanged, so that the
// data file carries this run's time.  The database is open.
int no_update_necessary() {
  if (db_fetch_first(A_USERS, kKeyName, users_rec) == DB_IO_ERROR ||
      db_modify(A_USERS, users_rec) == DB_IO_ERROR)
    return users_update_failed("freshening");
  if (db_close() != DB_OK) return users_update_failed("freshening");
  summary().users = UsersUpdate::Current;
  dos::out("\nNo update neccesary.\n");
  return kExitDone;
}

// Date number of a DOS date word.
std::int32_t date_of_word(std::uint16_t date) {
  return (1980 + (date >> 9)) * 10000 + ((date >> 5) & 0x0f) * 100 + (date & 0x1f);
}

}  // namespace

int freshen_users(const char* users_path, bool force_rebuild) {
  dos::Handle users_file = open_users_file(users_path);
  if (users_file == dos::kNoHandle) return kExitFailed;
  if (force_rebuild) return rebuild_users(users_file);
  std::uint16_t users_date = 0, users_time = 0;
  if (dos::file_date_time(users_file, users_date, users_time) != 0)
    return cannot_tell("read the time of", users_path, users_file);

  const std::string data_name = db_file(kUsersDataFile);
  std::uint16_t data_date = 0, data_time = 0;
  const char* doing = "";
  const TableStamp stamp = read_table_stamp(data_name, data_date, data_time, doing);
  if (stamp == TableStamp::kNoTable) return rebuild_users(users_file);
  if (stamp == TableStamp::kUntold) return cannot_tell(doing, data_name.c_str(), users_file);

  if (open_control_db(DB_SHARE_DENY_READ_WRITE) != 0) {
    dos::close_file(users_file);
    return fail_run(kExitFailed, "the database did not open exclusively for the users update");
  }

  if (data_date == users_date && data_time >= users_time) {
    dos::close_file(users_file);
    return no_update_necessary();
  }

  if (const int refused = refuse_lost_users(users_file, users_path); refused != kExitDone)
    return refused;

  const std::int32_t window = date_of_word(data_date);
  dos::out("Freshening Users Database; please wait...\n");
  int changed = 0;
  unsigned char key[users::kNameWidth];
  UsersReader reader(users_file);
  while (reader.next()) {
    if (interrupted() != 0) {
      dos::close_file(users_file);
      return users_update_interrupted();
    }
    if (reader.level() == 0) continue;
    std::int32_t active = convert_date(reader.activity_date());
    if (active < window || active == kNoActivity) continue;
    std::int32_t level_date = convert_date(reader.level_date());
    form_user_name(reader.user_name(), key);

    const DbStatus found = db_fetch_key(A_USERS, kKeyName, users_rec, key);
    if (found == DB_IO_ERROR) {
      dos::close_file(users_file);
      return users_update_failed("freshening");
    }
    if (found != DB_OK) {
      // The key's text with its NUL; the bytes after it stay as they are.
      std::size_t length = text_length(key, 0, users::kNameWidth);
      if (length < static_cast<std::size_t>(users::kNameWidth)) ++length;
      std::memcpy(users_rec + users::kName, key, length);
      put_u16(users_rec, users::kLevel, reader.level());
      put_u32(users_rec, users::kLevelDate, static_cast<std::uint32_t>(level_date));
      put_u16(users_rec, users::kUsersRec, reader.position());
      ++changed;
      if (db_store(A_USERS, users_rec) == DB_IO_ERROR) {
        dos::close_file(users_file);
        return users_update_failed("freshening");
      }
      continue;
    }
    if (get_u16(users_rec, users::kUsersRec) != reader.position()) {
      dos::close_file(users_file);
      db_close();
      return hand_over_to_rebuild(users_path);
    }
    if (get_u16(users_rec, users::kLevel) == reader.level() &&
        get_u32(users_rec, users::kLevelDate) == static_cast<std::uint32_t>(level_date))
      continue;
    put_u16(users_rec, users::kLevel, reader.level());
    put_u32(users_rec, users::kLevelDate, static_cast<std::uint32_t>(level_date));
    if (db_modify(A_USERS, users_rec) == DB_IO_ERROR) {
      dos::close_file(users_file);
      return users_update_failed("freshening");
    }
    ++changed;
  }
  dos::close_file(users_file);
  if (reader.failed()) return users_read_failed();

  // The last record of the USERS file must be the last one the table knows.
  form_user_name(reader.user_name(), key);
  const DbStatus last = db_fetch_key(A_USERS, kKeyName, users_rec, key);
  if (last == DB_IO_ERROR) return users_update_failed("freshening");
  if (last != DB_OK || get_u16(users_rec, users::kUsersRec) != reader.position()) {
    db_close();
    return hand_over_to_rebuild(users_path);
  }
  if (db_modify(A_USERS, users_rec) == DB_IO_ERROR || db_flush() != DB_OK)
    return users_update_failed("freshening");
  if (db_close() != DB_OK) return users_update_failed("freshening");
  summary().users = UsersUpdate::Freshened;
  summary().users_changed = changed;
  dos::outf("\nDone. Total Users Updated: %d\n", changed);
  return kExitDone;
}

}  // namespace app
