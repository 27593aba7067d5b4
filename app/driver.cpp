// app::run: the whole maintenance job from the banner to the exit status.
#include "app/driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/board_owner.h"
#include "app/control_db.h"
#include "app/held_deletions.h"
#include "app/dry_run.h"
#include "app/exit_status.h"
#include "app/held_file_name.h"
#include "app/interrupt.h"
#include "app/key_scan.h"
#include "app/notices.h"
#include "app/options.h"
#include "app/path_report.h"
#include "app/run_log.h"
#include "app/run_summary.h"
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
constexpr unsigned kRetryPauseHundredths = 150;

// The option with which the sysop confirms that an empty held-files
// directory really is empty.
constexpr const char* kEmptyHeldDirOption = "--held-dir-empty";

// The directory the program was started in, for the lines that name it.
std::string current_directory() {
  std::error_code ec;
  const std::string here = std::filesystem::current_path(ec).string();
  return ec ? std::string(".") : here;
}

// The held-files directory as global record 2 names it (without the
// backslash the driver appended).
std::string shown_held_dir(const RunSettings& s) {
  std::string shown = s.held_dir;
  if (shown.size() > 1) shown.pop_back();
  return shown;
}

void print_version() { dos::outf("VLRESYNC version %s\n", kVersion); }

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

void settle_node(const std::vector<std::string>& nodes, RunSettings& s) {
  if (nodes.size() == 1) {
    std::strncpy(s.node_id, nodes[0].c_str(), sizeof s.node_id);
    s.node_id[1] = 0;
    return;
  }
  dos::out("\a\nWARNING! VLRESYNC should be called with a node number so it can know what\n");
  dos::out("UTI Message File to write (e.g., VLRESYNC 1 if you only have one BBS node).\n");
  dos::out("For this execution only, node 0 is assumed.\n");
  s.node_id[0] = '0';
  s.node_id[1] = 0;
}

// The held files that have not expired: those that an empty directory
// would have deleted as missing.
int unexpired_held_files(const RunSettings& s) {
  KeyScan scan(B1_FILES, kKeyFile, file_rec, files::kFile, files::kFileWidth);
  int count = 0;
  for (DbStatus st = scan.first(); st == DB_OK; st = scan.next())
    if (get_u32(file_rec, files::kExpires) >= s.today) ++count;
  return count;
}

// The held-files directory decided once, before the sweep: when it cannot
// be reached, no held file counts as missing and the run ends with 4.  So
// too when it holds no entry at all while held files that have not expired
// should lie in it (the mount point of a share that is not mounted
// tonight), unless the sysop confirms that it really is empty.
void check_held_directory(RunSettings& s, bool empty_confirmed) {
  std::string host;
  const std::string shown = shown_held_dir(s);
  if (!dos::directory_reachable(s.held_dir, host)) {
    const int code = dos::last_error();
    s.held_dir_reachable = false;
    fail_run(kExitFailed, "the held-files directory " + shown + " cannot be reached");
    dos::outf(
        "\nHeld files directory %s cannot be reached (%s);\n"
        "no held file counts as missing from it in this run.\n",
        shown.c_str(), describe_failed_path(shown.c_str(), host, code).c_str());
    return;
  }
  if (empty_confirmed) return;
  std::vector<dos::DirectoryEntry> entries;
  if (!dos::read_directory(s.held_dir, entries) || !entries.empty()) return;
  const int waiting = unexpired_held_files(s);
  if (waiting == 0) return;
  s.held_dir_reachable = false;
  fail_run(kExitFailed, "the held-files directory " + shown + " is empty (not mounted?) while " +
                            std::to_string(waiting) + " held files should be in it");
  dos::outf(
      "\nHeld files directory %s (host path %s) is empty, but %d held files that have\n"
      "not expired should be in it: a share that is not mounted?  No held file counts as\n"
      "missing from it in this run; if the directory really is empty, run vlresync %s.\n",
      shown.c_str(), host.c_str(), waiting, kEmptyHeldDirOption);
}

// The passes and the sweep, their removals committed together at the close
// (and whenever the sweep's list of held files to delete fills).  Notices
// are sent once the removals they tell of have committed.  Any engine
// failure ends the run: what was not committed is rolled back.
// An interruption stops the phase between two passes or two held files,
// with what it had not committed undone.
int run_exclusive_phase(RunSettings& s, const Options& options) {
  hold_notices(true);
  void (*const passes[])() = {validate_group_hosts, validate_group_members,
                              validate_file_recipients};
  for (void (*pass)() : passes) {
    if (interrupted() != 0) break;
    pass();
    if (db_io_failures() != 0) break;
  }
  if (db_io_failures() == 0 && interrupted() == 0) {
    check_held_directory(s, options.held_dir_empty);
    if (interrupted() == 0) sweep_held_files();
  }
  const bool stopped = interrupted() != 0;
  if (db_io_failures() != 0 || stopped) db_abort();
  const bool committed = db_close() == DB_OK;
  hold_notices(false);
  if (!committed || stopped) {
    drop_held_notices();
    if (stopped) return kExitDone;  // told by the driver
    dos::outf(
        "\nDatabase error %d: the run ends, and the Vellora database is back as it was at "
        "its last commit.\n",
        DB_IO_ERROR);
    return fail_run(kExitEngineFailure,
                    "the database engine failed; the database was rolled back to its last "
                    "commit");
  }
  write_held_notices();
  report_undeleted_held_files();
  report_waiting_notices();
  return kExitDone;
}

// After the database's close: a commit whose journal stayed on the disk
// (the engine told why) ends the run with 12; the commit stands, and the
// next open removes it.
void check_journal_left() {
  if (db_journal_left_error() != 0)
    fail_run(kExitEngineFailure,
             "a committed journal stayed on the disk; the next run finishes and removes it", true);
}

// After a failed open of the dictionary: true when it is worth trying
// again (another task's sharing keeps it); else the run ends at once with
// a line that names the directory searched and the reason.
bool open_worth_retrying() {
  if (last_open_status() != DB_IO_ERROR) return true;
  const int code = last_open_error();
  if (code == dos::kErrSharingViolation || code == dos::kErrLockViolation ||
      code == dos::kErrSharingBufferExceeded)
    return true;
  const std::string where = current_directory();
  std::string reason = dos::error_reason(code);
  if (code == dos::kErrAccessDenied)
    reason += " (a read-only medium, or a directory or file this user may not write)";
  dos::errf("vlresync: cannot open the Vellora database %s in %s: %s\n", kDictionaryName,
            where.c_str(), reason.c_str());
  fail_run(kExitNotOpened,
           std::string("cannot open the Vellora database ") + kDictionaryName + " in " + where,
           true);
  return false;
}

// The night's work, from the banner to the close: 0, 4 or 8.
int run_job(const Options& options) {
  RunSettings& s = settings();
  dos::outf("\n\n\n\nVellora Version %s User Database Rebuilder for %s\n", kVersion, kHostName);
  dos::out("Copyright (C) the Vellora authors.  All rights reserved.\n");
  settle_node(options.nodes, s);

  int attempts = 0;
  for (;;) {
    open_control_db(DB_SHARE_DENY_NONE);
    if (last_open_status() == DB_OK) break;
    if (!open_worth_retrying()) return kExitNotOpened;
    dos::wait_hundredths(kRetryPauseHundredths);
    if (interrupted() != 0) return kExitDone;
    if (++attempts >= kSharedOpenAttempts)
      return fail_run(kExitNotOpened,
                      "the Vellora database stayed locked by another task for 15 attempts");
  }

  // The held-files directory gets its backslash within the 82 bytes.
  if (!fetch_global(global::kHeldDirectory, "held files directory")) {
    db_close();
    return fail_run(kExitFailed, "global record 2 (held files directory) is missing");
  }
  std::size_t n = copy_value(global_rec, s.held_dir, sizeof s.held_dir - 2);
  // An empty directory would make "\\" of it, the root of the whole disk,
  // and so would one of separators alone or one that resolves to the root
  // ("\\HELD\\.."): the sweep must never look for and delete held files
  // there.
  const char* unusable = n == 0 ? "is empty"
                         : std::strspn(s.held_dir, "\\/") == n || names_host_root(s.held_dir)
                             ? "names the root directory"
                             : nullptr;
  if (unusable != nullptr) {
    dos::outf("\nGlobal record 2 (held files directory) %s in the Vellora database.\n", unusable);
    db_close();
    return fail_run(kExitFailed, std::string("global record 2 (held files directory) ") + unusable);
  }
  s.held_dir[n] = '\\';
  s.held_dir[n + 1] = 0;

  if (!fetch_global(global::kUsersPath, "BBS USERS file path")) {
    db_close();
    return fail_run(kExitFailed, "global record 4 (BBS USERS file path) is missing");
  }
  copy_value(global_rec, s.users_path, sizeof s.users_path - 1);
  db_close();
  if (interrupted() != 0) return kExitDone;

  // Nothing is changed on damaged tables, but for the users table, which
  // is rebuilt.
  if (int checked = check_tables(); checked != kExitDone) return checked;
  if (interrupted() != 0) return kExitDone;

  int status = freshen_users(s.users_path, options.rebuild_users);
  check_journal_left();
  if (status != kExitDone || interrupted() != 0) return status;

  // Another task holding the database keeps the passes out for tonight
  // (0); an open that fails otherwise ends the run with 8.
  if (open_control_db(DB_SHARE_DENY_READ_WRITE) != kExitDone)
    return open_worth_retrying() ? kExitDone : kExitNotOpened;
  s.run_date = dos::system_date();
  s.today = date_number(s.run_date);
  status = run_exclusive_phase(s, options);
  check_journal_left();
  return status;
}

// Reports a console stream that could not be written; 16 when one failed.
int console_status() {
  int code = 0;
  int status = kExitDone;
  if (dos::console_failed(false, code)) {
    dos::errf("vlresync: cannot write standard output: %s\n", dos::error_reason(code));
    status = fail_run(kExitOutputFailed, "standard output could not be written", true);
  }
  if (dos::console_failed(true, code))
    status = fail_run(kExitOutputFailed, "the error stream could not be written", true);
  return status;
}

// A run stopped by SIGINT or SIGTERM: said on the error stream, and the
// conventional status of the signal.
void report_interrupt() {
  const int signal = interrupted();
  if (signal == 0) return;
  const std::string reason = std::string("interrupted by ") + signal_name(signal) +
                             "; the Vellora database is as it was at its last commit";
  dos::errf("vlresync: %s\n", reason.c_str());
  fail_run(kExitSignalBase + signal, reason, true);
}

// The one line on the error stream that says why a night did not end
// with 0, unless a line there has said so already.
void report_exit_reason() {
  const int status = exit_status_so_far();
  if (status == kExitDone || exit_reason_told()) return;
  const std::string& reason = exit_reason();
  dos::errf("vlresync: exit status %d: %s\n", status,
            reason.empty() ? "the run did not complete" : reason.c_str());
}

}  // namespace

int run(int argc, char** argv) {
  dos::keep_running_without_reader();
  db_set_append_stem(kMessageFileStem);
  reset_run_summary();
  settings().db_dir.clear();
  settings().dry_run = false;
  settings().held_dir_reachable = true;
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    dos::errf("vlresync: %s\nTry 'vlresync --help' for more information.\n", error.c_str());
    return std::max(kExitUsage, console_status());
  }
  if (options.help || options.version) {
    if (options.help)
      dos::out(usage_text());
    else
      print_version();
    return console_status();
  }

  const auto started = std::chrono::steady_clock::now();
  catch_interrupts();
  BoardOwner owner;
  owner.adopt_if_root();
  RunLog log;
  if (!options.log.empty()) {
    std::error_code ec;
    const bool log_was_there = std::filesystem::exists(options.log, ec);
    if (log.open(options.log, error)) {
      if (!log_was_there) owner.give(options.log);
      const std::string node = options.nodes.size() == 1 ? options.nodes[0].substr(0, 1) : "0";
      log.note(std::string("vlresync ") + kVersion + " start: node " + node + ", directory " +
               current_directory() + (options.dry_run ? ", dry run" : ""));
    } else {
      dos::errf("vlresync: cannot open the log %s: %s\n", options.log.c_str(), error.c_str());
      fail_run(kExitOutputFailed, "the log " + options.log + " could not be opened", true);
    }
  }

  // A real run makes the lock file beside an existing dictionary; the dry
  // run changes nothing, so it only waits for a lock that exists.  A lock
  // that cannot be taken for any other reason than a lock file that is not
  // there (and is not to be made) refuses the run: two runs must never
  // overlap.
  dos::RunLock lock;
  const bool have_db = dos::look_for_file(kDictionaryName) != dos::Presence::kNone;
  const bool create_lock = have_db && !options.dry_run;
  const bool locked = lock.lock_waiting(kRunLockName, create_lock);
  const int lock_error = locked ? 0 : dos::last_error();
  const bool busy = !locked && (lock_error == dos::kErrSharingViolation || create_lock ||
                                !dos::is_absence(lock_error));
  if (lock_error == dos::kErrSharingViolation) {
    dos::errf("vlresync: another vlresync run or vlcdb holds the run lock %s; nothing was done\n",
              dos::shown_host_path(kRunLockName).c_str());
    fail_run(kExitNotOpened, "another run holds the run lock", true);
  } else if (busy) {
    dos::errf("vlresync: cannot take the run lock %s: %s; nothing was done\n",
              dos::shown_host_path(kRunLockName).c_str(), dos::error_reason(lock_error));
    fail_run(kExitNotOpened, "the run lock could not be taken", true);
  }
  if (!busy && interrupted() == 0) {
    if (options.dry_run && !start_dry_run())
      fail_run(kExitFailed, "the dry run could not copy the database", true);
    else if (const int status = run_job(options); status > exit_status_so_far())
      fail_run(status, "");
  }
  lock.release();

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (options.dry_run && !busy && settings().dry_run) {
    dos::out(dry_run_report(summary(), message_file_name()));
    dos::out(format_summary(summary(), seconds, true));
  } else if (!busy) {
    log.note(format_summary(summary(), seconds));
    log.note(format_summary_keys(summary(), seconds));
  }
  if (options.dry_run) end_dry_run();
  report_interrupt();
  console_status();
  report_exit_reason();
  console_status();
  if (!options.log.empty() && !log.close(exit_status_so_far(), exit_reason())) {
    dos::errf("vlresync: cannot write the log %s\n", options.log.c_str());
    fail_run(kExitOutputFailed, "the log " + options.log + " could not be written", true);
  }
  return exit_status_so_far();
}

}  // namespace app
