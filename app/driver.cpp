// app::run: the whole maintenance job from the banner to the exit status.
#include "app/driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/control_db.h"
#include "app/held_deletions.h"
#include "app/held_file_name.h"
#include "app/dry_run.h"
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
// An engine failure in the passes, the sweep or the final close.
constexpr int kExitEngineFailure = 12;
constexpr unsigned kRetryPauseHundredths = 150;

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

// The held-files directory decided once, before the sweep: when it cannot
// be reached, no held file counts as missing and the run ends with 4.
void check_held_directory(RunSettings& s) {
  std::string host;
  if (dos::directory_reachable(s.held_dir, host)) return;
  const int code = dos::last_error();
  s.held_dir_reachable = false;
  raise_exit_status(4);
  std::string shown = s.held_dir;
  if (shown.size() > 1) shown.pop_back();  // the backslash the driver appended
  dos::outf(
      "\nHeld files directory %s cannot be reached (%s);\n"
      "no held file counts as missing from it in this run.\n",
      shown.c_str(), describe_failed_path(shown.c_str(), host, code).c_str());
}

// The passes and the sweep, their removals committed together at the close
// (and whenever the sweep's list of held files to delete fills).  Notices
// are sent once the removals they tell of have committed.  Any engine
// failure ends the run: what was not committed is rolled back.
int run_exclusive_phase(RunSettings& s) {
  hold_notices(true);
  void (*const passes[])() = {validate_group_hosts, validate_group_members,
                              validate_file_recipients};
  for (void (*pass)() : passes) {
    pass();
    if (db_io_failures() != 0) break;
  }
  if (db_io_failures() == 0) {
    check_held_directory(s);
    sweep_held_files();
  }
  if (db_io_failures() != 0) db_abort();
  const bool committed = db_close() == DB_OK;
  hold_notices(false);
  if (!committed) {
    drop_held_notices();
    dos::outf(
        "\nDatabase error %d: the run ends, and the Vellora database is back as it was at "
        "its last commit.\n",
        DB_IO_ERROR);
    return kExitEngineFailure;
  }
  write_held_notices();
  report_undeleted_held_files();
  return 0;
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

  int status = freshen_users(s.users_path, options.rebuild_users);
  if (status != 0) return status;

  if (open_control_db(DB_SHARE_DENY_READ_WRITE) != 0) return 0;
  s.run_date = dos::system_date();
  s.today = date_number(s.run_date);
  return run_exclusive_phase(s);
}

// Reports a console stream that could not be written; 16 when one failed.
int console_status() {
  int code = 0;
  int status = 0;
  if (dos::console_failed(false, code)) {
    dos::errf("vlresync: cannot write standard output: %s\n", dos::error_reason(code));
    status = 16;
  }
  if (dos::console_failed(true, code)) status = 16;
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  dos::keep_running_without_reader();
  reset_run_summary();
  settings().db_dir.clear();
  settings().dry_run = false;
  settings().held_dir_reachable = true;
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    dos::errf("vlresync: %s\n\n", error.c_str());
    dos::err(usage_text().c_str());
    return std::max(2, console_status());
  }
  if (options.help || options.version) {
    if (options.help)
      dos::out(usage_text());
    else
      print_version();
    return console_status();
  }

  const auto started = std::chrono::steady_clock::now();
  RunLog log;
  if (!options.log.empty()) {
    if (log.open(options.log, error)) {
      std::error_code ec;
      const std::string here = std::filesystem::current_path(ec).string();
      const std::string node = options.nodes.size() == 1 ? options.nodes[0].substr(0, 1) : "0";
      log.note(std::string("vlresync ") + kVersion + " start: node " + node + ", directory " +
               here + (options.dry_run ? ", dry run" : ""));
    } else {
      dos::errf("vlresync: cannot open the log %s: %s\n", options.log.c_str(), error.c_str());
      raise_exit_status(16);
    }
  }

  // A real run makes the lock file beside an existing dictionary; the dry
  // run changes nothing, so it only waits for a lock that exists.
  dos::RunLock lock;
  const bool have_db = dos::find_first(kDictionaryName);
  const bool create_lock = have_db && !options.dry_run;
  const bool locked = lock.lock_waiting(kRunLockName, create_lock);
  const int lock_error = locked ? 0 : dos::last_error();
  const bool busy = lock_error == dos::kErrSharingViolation;
  if (busy) {
    dos::errf("vlresync: another vlresync run or vlcdb holds the run lock %s; nothing was done\n",
              dos::shown_host_path(kRunLockName).c_str());
  } else if (!locked && create_lock) {
    dos::errf("vlresync: cannot take the run lock %s: %s; running without it\n",
              dos::shown_host_path(kRunLockName).c_str(), dos::error_reason(lock_error));
  }
  int status = 0;
  if (busy) {
    status = 8;
  } else if (options.dry_run && !start_dry_run()) {
    status = 4;
  } else {
    status = run_job(options);
  }
  raise_exit_status(status);
  lock.release();

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (options.dry_run && !busy && settings().dry_run) {
    dos::out(dry_run_report(summary(), message_file_name()));
    dos::out(format_summary(summary(), seconds));
    end_dry_run();
  } else if (!busy) {
    log.note(format_summary(summary(), seconds));
  }
  raise_exit_status(console_status());
  if (!options.log.empty() && !log.close(exit_status_so_far())) {
    dos::errf("vlresync: cannot write the log %s\n", options.log.c_str());
    raise_exit_status(16);
  }
  return exit_status_so_far();
}

}  // namespace app
