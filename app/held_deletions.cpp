/*
 * Turns the engine's list of failed deletions into console lines, error lines, a summary count and
 * a single raise of the run's status.
 */
#include "app/held_deletions.h"

#include <cstring>
#include <string>

#include "app/exit_status.h"
#include "app/run_summary.h"
#include "engine/db.h"
#include "platform/dos.h"

namespace app {

void report_undeleted_held_files() {
  const int count = db_undeleted_count();
  if (count == 0) return;
  // Added, not assigned, so that calls after several commits sum up.
  summary().files_not_deleted += count;
  // count may exceed the paths shown; the remainder is told as a number after the loop.
  for (int i = 0; i < count && i < DB_UNDELETED_SHOWN; ++i) {
    int error = 0;
    const char* path = db_undeleted(i, &error);
    if (path == nullptr) break;
    // The console gets the bare name, "A.ZIP" for "/srv/held/A.ZIP"; a path without a slash is
    // shown whole.
    const char* slash = std::strrchr(path, '/');
    dos::outf("File %s could not be deleted from disk; the next run tries again.\n",
              slash != nullptr ? slash + 1 : path);
    dos::errf("vlresync: held file %s not deleted: %s; it stays pending for the next run\n", path,
              dos::error_reason(error));
  }
  if (count > DB_UNDELETED_SHOWN)
    dos::outf("%d more held files could not be deleted from disk; the next run tries again.\n",
              count - DB_UNDELETED_SHOWN);
  fail_run(kExitFailed,
           std::to_string(count) +
               " held file(s) could not be deleted from disk; pending for "
               "the next run",
           true);
}

}  // namespace app
