/*
 * Keeps the counts of the current run in one shared object and turns them into text, as a block of
 * lines to read or as one line of key=value pairs. The passes raise the counts through the
 * reference that summary() returns, or through count_deleted_file for held files. Both formatters
 * read only the RunSummary passed to them and change nothing. A reset has to come before the
 * counting, since it discards whatever was counted so far.
 */
#include "app/run_summary.h"

#include <cstdio>
#include <utility>

#include "app/exit_status.h"

namespace app {

namespace {

// Indexed by the value of DeleteReason, as files_deleted is, so the order must follow the
// enumerators.
const char* const kReasonWords[] = {"expired", "not found on disk", "without recipients"};

// The format may hold at most four conversions, all for int; surplus arguments are ignored. Text
// past 159 characters is cut off.
std::string line(const char* format, int a, int b = 0, int c = 0, int d = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b, c, d);
  return buf;
}

}  // namespace

RunSummary& summary() {
  static RunSummary s;
  return s;
}

void reset_run_summary() {
  // The assignment also empties the dry run's lists of paths and notices.
  summary() = RunSummary{};
  reset_exit_status();
}

void count_deleted_file(DeleteReason reason) { ++summary().files_deleted[int(reason)]; }

std::string format_summary(const RunSummary& s, double seconds, bool would) {
  // The dry run tells what the real run would have done.
  std::string out =
      would ? "Summary of the dry run (what the run would do):\n" : "Summary of the run:\n";
  const char* const removed = would ? "that would be removed" : "removed";
  // There is no default: a new enumerator without a case here would leave the users line out.
  switch (s.users) {
    case UsersUpdate::NotRun:
      out += would ? "  users table: would not be brought up to date\n"
                   : "  users table: not brought up to date\n";
      break;
    case UsersUpdate::Current:
      out += "  users table: no update necessary\n";
      break;
    case UsersUpdate::Freshened:
      out += line(would ? "  users table: would be freshened, %d users updated\n"
                        : "  users table: freshened, %d users updated\n",
                  s.users_changed);
      break;
    case UsersUpdate::Rebuilt:
      out += line(would ? "  users table: would be rebuilt, %d users stored\n"
                        : "  users table: rebuilt, %d users stored\n",
                  s.users_changed);
      break;
  }
  out += "  group hosts " + std::string(removed) + line(": %d\n", s.hosts_removed);
  out += "  group members " + std::string(removed) +
         line(": %d (and %d without a group)\n", s.members_removed, s.members_without_group);
  out += "  file recipients " + std::string(removed) +
         line(": %d (and %d without a file)\n", s.recipients_removed, s.recipients_without_file);
  const int total = s.files_deleted[0] + s.files_deleted[1] + s.files_deleted[2];
  out += would ? "  held files that would be deleted" : "  held files deleted";
  out += line(": %d (%d expired, %d not found on disk, %d without recipients)\n", total,
              s.files_deleted[0], s.files_deleted[1], s.files_deleted[2]);
  // These files are already in the total above, because a deletion is counted before it is tried.
  if (s.files_not_deleted > 0)
    out += line("  held files not deleted from disk: %d (pending for the next run)\n",
                s.files_not_deleted);
  // The line stays open for the next statement to end: 3 written and 1 failed give "notices
  // written: 3 (1 could not be written)".
  out += line(would ? "  notices that would be written: %d" : "  notices written: %d",
              s.notices_written);
  out += s.notices_failed > 0 ? line(" (%d could not be written)\n", s.notices_failed) : "\n";
  char buf[64];
  std::snprintf(buf, sizeof buf, "  time taken: %.2f s\n", seconds);
  out += buf;
  return out;
}

std::string format_summary_keys(const RunSummary& s, double seconds) {
  // Indexed by the value of UsersUpdate, so both orders must change together.
  static const char* const kUsersWords[] = {"not-updated", "current", "freshened", "rebuilt"};
  std::string out = "vlresync summary:";
  out += std::string(" users=") + kUsersWords[int(s.users)];
  const std::pair<const char*, int> counts[] = {
      {"users_changed", s.users_changed},
      {"hosts_removed", s.hosts_removed},
      {"members_removed", s.members_removed},
      {"members_without_group", s.members_without_group},
      {"recipients_removed", s.recipients_removed},
      {"recipients_without_file", s.recipients_without_file},
      {"files_deleted", s.files_deleted[0] + s.files_deleted[1] + s.files_deleted[2]},
      {"files_expired", s.files_deleted[0]},
      {"files_not_on_disk", s.files_deleted[1]},
      {"files_without_recipients", s.files_deleted[2]},
      {"notices_written", s.notices_written},
      {"notices_failed", s.notices_failed},
  };
  // The blank goes before each key, so none is left at the end of the line.
  for (const auto& [key, value] : counts)
    out += std::string(" ") + key + "=" + std::to_string(value);
  char buf[48];
  std::snprintf(buf, sizeof buf, " seconds=%.2f\n", seconds);
  out += buf;
  return out;
}

const char* delete_reason_words(DeleteReason reason) { return kReasonWords[int(reason)]; }

}  // namespace app
