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

// A USERS file without one whole record, while the users table holds
// users: a BBS that crashed while writing it, or a bad restore.  Rebuilt
// from it, the table would lose every user, and the passes and the sweep
// would then remove every host, member and recipient.  Nothing is changed
// unless the sysop asks for the rebuild (--rebuild-users).  The USERS
// file's position is left at its start.
bool users_file_lost_its_users(dos::Handle users_file) {
  const long size = dos::seek_file(users_file, 0, dos::SeekFrom::End);
  dos::seek_file(users_file, 0, dos::SeekFrom::Start);
  if (size < 0 || size >= kUsersRecordSize) return false;
  return db_fetch_first(A_USERS, kKeyName, users_rec) == DB_OK;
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
  dos::file_date_time(users_file, users_date, users_time);

  const std::string data_name = db_file(kUsersDataFile);
  dos::Handle data_file = dos::open_shared(data_name.c_str(), dos::kReadOnly, dos::kShareDenyNone);
  if (data_file == dos::kNoHandle) return rebuild_users(users_file);
  // Shorter than its header: a creation that was interrupted, no table.
  if (dos::seek_file(data_file, 0, dos::SeekFrom::End) < DB_FILE_HEADER_SIZE) {
    dos::close_file(data_file);
    return rebuild_users(users_file);
  }
  std::uint16_t data_date = 0, data_time = 0;
  dos::file_date_time(data_file, data_date, data_time);
  dos::close_file(data_file);

  if (open_control_db(DB_SHARE_DENY_READ_WRITE) != 0) {
    dos::close_file(users_file);
    return fail_run(kExitFailed, "the database did not open exclusively for the users update");
  }

  if (data_date == users_date && data_time >= users_time) {
    // Written back unchanged, so that the data file carries this run's time.
    dos::close_file(users_file);
    if (db_fetch_first(A_USERS, kKeyName, users_rec) == DB_IO_ERROR ||
        db_modify(A_USERS, users_rec) == DB_IO_ERROR)
      return users_update_failed("freshening");
    if (db_close() != DB_OK) return users_update_failed("freshening");
    summary().users = UsersUpdate::Current;
    dos::out("\nNo update neccesary.\n");
    return kExitDone;
  }

  if (users_file_lost_its_users(users_file)) {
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
