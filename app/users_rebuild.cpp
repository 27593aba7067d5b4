// rebuild_users: the users table thrown away and stored again from every
// record of the USERS file.
//
// The table's two files are replaced only when this run owns the database
// and no other task holds either of them: the exclusive open comes first,
// and both files are tried before either is touched.  They are then emptied
// by the engine within the rebuild's transaction, so that a rebuild that
// fails or is interrupted gives back the previous table byte for byte.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/control_db.h"
#include "app/exit_status.h"
#include "app/interrupt.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/schema.h"
#include "app/users.h"
#include "app/users_file.h"
#include "engine/db.h"
#include "engine/maintenance.h"
#include "platform/dos.h"

namespace app {

namespace {

const char* reason_of(int code) {
  switch (code) {
    case dos::kErrSharingViolation:
    case dos::kErrLockViolation:
      return "another task has it open";
    case dos::kErrAccessDenied:
      return "access denied";
    default:
      return nullptr;
  }
}

void report_not_deleted(const char* name, int code) {
  if (const char* reason = reason_of(code))
    dos::outf("\nCannot delete %s (%s); the Vellora Users Database was not rebuilt.\n", name,
              reason);
  else
    dos::outf("\nCannot delete %s (DOS error %d); the Vellora Users Database was not rebuilt.\n",
              name, code);
}

// 0 when the file is absent or nobody else has it open; else the DOS code
// that keeps it.
int held_elsewhere(const char* name) {
  dos::Handle h = dos::open_shared(name, dos::kReadWrite, dos::kShareDenyReadWrite);
  if (h != dos::kNoHandle) {
    dos::close_file(h);
    return 0;
  }
  int code = dos::last_error();
  return code == dos::kErrFileNotFound ? 0 : code;
}

// True when neither of the users table's files is held by another task;
// else reported.  kept receives the mode and group of each, for the files
// that replace them.
bool users_table_free(const std::string (&names)[2], dos::FileAttributes (&kept)[2]) {
  for (int i = 0; i < 2; ++i) kept[i] = dos::file_attributes(names[i].c_str());
  const char* const shown[2] = {kUsersDataFile, kUsersKeyFile};
  for (int i = 0; i < 2; ++i) {
    if (int code = held_elsewhere(names[i].c_str())) {
      report_not_deleted(shown[i], code);
      return false;
    }
  }
  return true;
}

// Stores the users formed in `records`; false when the engine failed.
bool store_users(const std::vector<unsigned char>& records, std::size_t count) {
  // Left as it comes: the engine writes every byte before it reads it.
  const std::size_t size = db_store_all_work_size(A_USERS, count);
  const std::unique_ptr<unsigned char[]> work(new unsigned char[size == 0 ? 1 : size]);
  const DbStatus st =
      db_store_all(A_USERS, records.data(), users::kLength, count, work.get(), size);
  if (st != DB_BAD_CALL) return st != DB_IO_ERROR;
  // Where the table cannot be laid at once, one store a user.
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(users_rec, records.data() + i * users::kLength, users::kLength);
    if (db_store(A_USERS, users_rec) == DB_IO_ERROR) return false;
  }
  return true;
}

}  // namespace

int rebuild_users(dos::Handle users_file) {
  if (open_control_db(DB_SHARE_DENY_READ_WRITE) != 0) {
    dos::close_file(users_file);
    return fail_run(kExitFailed, "the database did not open exclusively for the users rebuild");
  }
  const std::string names[2] = {db_file(kUsersDataFile), db_file(kUsersKeyFile)};
  dos::FileAttributes kept[2];
  if (!users_table_free(names, kept)) {
    dos::close_file(users_file);
    db_close();
    return fail_run(kExitFailed, "the users table's files could not be replaced");
  }
  if (db_empty_table(A_USERS) != DB_OK) {
    dos::close_file(users_file);
    return users_update_failed("rebuilding");
  }

  dos::out("\nVellora Users Database not found, or USERS has been severely altered\n");
  dos::out("(recovered from a back-up version, or you have 'packed' it).\n");
  dos::out("\nRebuilding Vellora Users Database from scratch; please wait...\n");

  // Every user is formed first and the table stored at once; the files are
  // those that storing them one by one leaves.
  int stored = 0;
  std::vector<unsigned char> records;
  // Room for the most users a USERS file can hold, so that the records are
  // never copied on the way (only the pages used are touched).
  records.reserve(std::size_t(kMaxUsersPosition) * users::kLength);
  UsersReader reader(users_file);
  while (reader.next()) {
    if (interrupted() != 0) {
      dos::close_file(users_file);
      return users_update_interrupted();
    }
    if (reader.level() == 0) continue;
    std::int32_t level_date = convert_date(reader.level_date());
    ++stored;
    form_user_name(reader.user_name(), users_rec + users::kName);
    put_u16(users_rec, users::kLevel, reader.level());
    put_u32(users_rec, users::kLevelDate, static_cast<std::uint32_t>(level_date));
    put_u16(users_rec, users::kUsersRec, reader.position());
    records.insert(records.end(), users_rec, users_rec + users::kLength);
  }
  dos::close_file(users_file);
  if (reader.failed()) return users_read_failed();
  // A table without every user would make the passes remove users who
  // are still there: a failure ends the rebuild, undone.
  if (!store_users(records, static_cast<std::size_t>(stored)))
    return users_update_failed("rebuilding");

  if (db_flush() != DB_OK) return users_update_failed("rebuilding");
  if (db_close() != DB_OK) {
    dos::outf(
        "\nDatabase error %d while rebuilding the Vellora Users Database; it was not "
        "changed.\n",
        DB_IO_ERROR);
    return fail_run(kExitFailed, "the database engine failed while rebuilding the users table");
  }
  // A USERS file without a user leaves no table, as it always has: the next
  // run rebuilds it again.  Emptied or not, a table without records is no
  // loss.
  if (stored == 0)
    for (const std::string& name : names) dos::delete_file(name.c_str());
  for (int i = 0; i < 2; ++i) dos::apply_file_attributes(names[i].c_str(), kept[i]);
  summary().users = UsersUpdate::Rebuilt;
  summary().users_changed = stored;
  dos::outf("\nDone. Total Users on File: %d\n", stored);
  return kExitDone;
}

int users_read_failed() {
  db_abort();
  db_close();
  dos::out(
      "\nThe BBS Users File could not be read to its end; the Vellora Users Database was "
      "not changed.\n");
  return fail_run(kExitFailed, "the BBS USERS file could not be read to its end");
}

int users_update_failed(const char* doing) {
  db_abort();
  db_close();
  dos::outf("\nDatabase error %d while %s the Vellora Users Database; it was not changed.\n",
            DB_IO_ERROR, doing);
  return fail_run(kExitFailed, std::string("the database engine failed while ") + doing +
                                   " the users table; it was not changed");
}

int users_update_interrupted() {
  db_abort();
  db_close();
  return kExitDone;
}

}  // namespace app
