// What one run did, counted as it happens, for the summary that ends the
// log and the dry run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

enum class UsersUpdate { NotRun, Current, Freshened, Rebuilt };

enum class DeleteReason { Expired, NotOnDisk, NoRecipients };

struct RunSummary {
  UsersUpdate users = UsersUpdate::NotRun;
  int users_changed = 0;  // updated by the freshen, stored by the rebuild
  int hosts_removed = 0;
  int members_removed = 0;           // no longer users
  int members_without_group = 0;     // removed silently
  int recipients_removed = 0;        // no longer users
  int recipients_without_file = 0;   // removed silently
  int files_deleted[3] = {0, 0, 0};  // by DeleteReason
  int files_not_deleted = 0;         // of those, left on disk (pending for the next run)
  int notices_written = 0;
  int notices_failed = 0;
  // Filled by the dry run only: what the real run would have done.
  std::vector<std::string> deleted_paths;  // "path (reason)"
  std::vector<std::string> notices;        // the notice lines, without CR LF
};

RunSummary& summary();
// A new run: the counts at zero and the exit status 0.
void reset_run_summary();

void count_deleted_file(DeleteReason reason);
// "expired", "not found on disk", "without recipients".
const char* delete_reason_words(DeleteReason reason);

// The summary lines ("Summary of the run: ..."), each ending in "\n";
// seconds is the run's time taken.  `would`: the dry run's summary, of
// what the run would do.
std::string format_summary(const RunSummary& s, double seconds, bool would = false);

// The same counts as one line for monitoring, "vlresync summary:" and
// blank-separated key=value pairs in this order, ending in "\n":
//   users=not-updated|current|freshened|rebuilt users_changed=N
//   hosts_removed=N members_removed=N members_without_group=N
//   recipients_removed=N recipients_without_file=N files_deleted=N
//   files_expired=N files_not_on_disk=N files_without_recipients=N
//   notices_written=N notices_failed=N seconds=S.SS
std::string format_summary_keys(const RunSummary& s, double seconds);

}  // namespace app
