// app::run: the whole maintenance job from the banner to the exit status.
#include "app/driver.h"

#include <cstring>

#include "app/control_db.h"
#include "app/notices.h"
#include "app/table_check.h"
#include "app/run_settings.h"
#include "app/schema.h"
#include "app/sweep.h"
#include "app/users.h"
#include "app/validation.h"
#include "engine/db.h"
#include "platform/dos.h"

namespace app {

namespace {

constexpr int kSharedOpenAttempts = 15;
// An engine failure in the passes, the sweep or the final close.
constexpr int kExitEngineFailure = 12;
constexpr unsigned kRetryPauseHundredths = 150;

bool is_arg(const char* arg, const char* word) { return std::strcmp(arg, word) == 0; }

void print_version() { dos::outf("VLRESYNC version %s\n", kVersion); }

void print_usage() {
  dos::outf("VLRESYNC version %s: Vellora User Database Rebuilder for %s\n", kVersion,
            kHostName);
  dos::out(
      "\n"
      "Usage: vlresync NODE\n"
      "\n"
      "Run from the directory that holds the Vellora control database\n"
      "(VL01CDB.DBD).  NODE is the BBS node number; its first character names\n"
      "the node's message file VMESSAGE.<node>.  Without it node 0 is used.\n"
      "\n"
      "Exit status:\n"
      "  0  the run completed (also when no update was necessary, or when the\n"
      "     database could not be opened exclusively for the checks)\n"
      "  4  the users table could not be brought up to date: the BBS USERS file\n"
      "     did not open, the database did not open exclusively, or a global\n"
      "     setting record (2 or 4) is missing or unusable\n"
      "  8  the database stayed locked by another task for 15 attempts\n"
      "\n"
      "Drive letters in the paths of the database's settings map to host\n"
      "directories through the environment: VLRESYNC_DRIVE_X=<directory> for\n"
      "drive X: (for example VLRESYNC_DRIVE_D=/srv/bbs for D:\\HELD).  A path\n"
      "rooted without a drive (\\HELD) is the host path from /.\n");
}

// Copies at most max_chars characters of a Value field (which need not hold
// a NUL) into out, NUL-terminated.
std::size_t copy_value(const unsigned char* rec, char* out, std::size_t max_chars) {
  std::size_t n = text_length(rec, global::kValue, global::kValueWidth);
  if (n > max_chars) n = max_chars;
  std::memcpy(out, rec + global::kValue, n);
  out[n] = 0;
  return n;
}

// Reads one global setting record into global_rec; false (with a line)
// when the database has none with that number.
bool fetch_global(std::uint8_t number, const char* what) {
  unsigned char key = number;
  if (db_fetch_key(D1_GLOBAL, kKeyGlobal, global_rec, &key) == DB_OK) return true;
  dos::outf("\nGlobal record %u (%s) not found in the Vellora database.\n", number, what);
  return false;
}

void settle_node(int argc, char** argv, RunSettings& s) {
  if (argc == 2) {
    std::strncpy(s.node_id, argv[1], sizeof s.node_id);
    s.node_id[1] = 0;
    return;
  }
  dos::out("\a\nWARNING! VLRESYNC should be called with a node number so it can know what\n");
  dos::out("UTI Message File to write (e.g., VLRESYNC 1 if you only have one BBS node).\n");
  dos::out("For this execution only, node 0 is assumed.\n");
  s.node_id[0] = '0';
  s.node_id[1] = 0;
}

// The passes and the sweep, their removals committed together at the close
// (and whenever the sweep's list of held files to delete fills).  Notices
// are sent once the removals they tell of have committed.  Any engine
// failure ends the run: what was not committed is rolled back.
int run_exclusive_phase() {
  hold_notices(true);
  void (*const steps[])() = {validate_group_hosts, validate_group_members,
                             validate_file_recipients, sweep_held_files};
  for (void (*step)() : steps) {
    step();
    if (db_io_failures() != 0) break;
  }
  if (db_io_failures() != 0) db_abort();
  const bool committed = db_close() == DB_OK;
  hold_notices(false);
  if (!committed) {
    drop_held_notices();
    dos::outf("\nDatabase error %d: the run ends, and the Vellora database is back as it was at "
              "its last commit.\n",
              DB_IO_ERROR);
    return kExitEngineFailure;
  }
  write_held_notices();
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc == 2 && (is_arg(argv[1], "--help") || is_arg(argv[1], "-h"))) {
    print_usage();
    return 0;
  }
  if (argc == 2 && is_arg(argv[1], "--version")) {
    print_version();
    return 0;
  }

  RunSettings& s = settings();
  dos::outf("\n\n\n\nVellora Version %s User Database Rebuilder for %s\n", kVersion, kHostName);
  dos::out("Copyright (C) the Vellora authors.  All rights reserved.\n");
  settle_node(argc, argv, s);

  int attempts = 0;
  for (;;) {
    open_control_db(DB_SHARE_DENY_NONE);
    if (last_open_status() == DB_OK) break;
    dos::wait_hundredths(kRetryPauseHundredths);
    if (++attempts >= kSharedOpenAttempts) return 8;
  }

  // The held-files directory gets its backslash within the 82 bytes.
  if (!fetch_global(global::kHeldDirectory, "held files directory")) {
    db_close();
    return 4;
  }
  std::size_t n = copy_value(global_rec, s.held_dir, sizeof s.held_dir - 2);
  // An empty directory would make "\\" of it, the root of the whole disk,
  // and so would one of separators alone: the sweep must never look for and
  // delete held files there.
  const char* unusable = n == 0                                  ? "is empty"
                         : std::strspn(s.held_dir, "\\/") == n ? "names the root directory"
                                                                : nullptr;
  if (unusable != nullptr) {
    dos::outf("\nGlobal record 2 (held files directory) %s in the Vellora database.\n", unusable);
    db_close();
    return 4;
  }
  s.held_dir[n] = '\\';
  s.held_dir[n + 1] = 0;

  if (!fetch_global(global::kUsersPath, "BBS USERS file path")) {
    db_close();
    return 4;
  }
  copy_value(global_rec, s.users_path, sizeof s.users_path - 1);
  db_close();

  // Nothing is changed on damaged tables, but for the users table, which
  // is rebuilt.
  if (int checked = check_tables(); checked != 0) return checked;

  int status = freshen_users(s.users_path);
  if (status != 0) return status;

  if (open_control_db(DB_SHARE_DENY_READ_WRITE) != 0) return 0;
  s.run_date = dos::system_date();
  s.today = date_number(s.run_date);
  return run_exclusive_phase();
}

}  // namespace app
