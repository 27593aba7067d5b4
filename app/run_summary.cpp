#include "app/run_summary.h"

#include <cstdio>

namespace app {

namespace {

int g_exit_status = 0;

const char* const kReasonWords[] = {"expired", "not found on disk", "without recipients"};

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
  summary() = RunSummary{};
  g_exit_status = 0;
}

void count_deleted_file(DeleteReason reason) { ++summary().files_deleted[int(reason)]; }

std::string format_summary(const RunSummary& s, double seconds) {
  std::string out = "Summary of the run:\n";
  switch (s.users) {
    case UsersUpdate::NotRun:
      out += "  users table: not brought up to date\n";
      break;
    case UsersUpdate::Current:
      out += "  users table: no update necessary\n";
      break;
    case UsersUpdate::Freshened:
      out += line("  users table: freshened, %d users updated\n", s.users_changed);
      break;
    case UsersUpdate::Rebuilt:
      out += line("  users table: rebuilt, %d users stored\n", s.users_changed);
      break;
  }
  out += line("  group hosts removed: %d\n", s.hosts_removed);
  out += line("  group members removed: %d (and %d without a group)\n", s.members_removed,
              s.members_without_group);
  out += line("  file recipients removed: %d (and %d without a file)\n", s.recipients_removed,
              s.recipients_without_file);
  const int total = s.files_deleted[0] + s.files_deleted[1] + s.files_deleted[2];
  out += line(
      "  held files deleted: %d (%d expired, %d not found on disk, %d without "
      "recipients)\n",
      total, s.files_deleted[0], s.files_deleted[1], s.files_deleted[2]);
  if (s.files_not_deleted > 0)
    out += line("  held files not deleted from disk: %d (pending for the next run)\n",
                s.files_not_deleted);
  out += line("  notices written: %d", s.notices_written);
  out += s.notices_failed > 0 ? line(" (%d could not be written)\n", s.notices_failed) : "\n";
  char buf[64];
  std::snprintf(buf, sizeof buf, "  time taken: %.2f s\n", seconds);
  out += buf;
  return out;
}

const char* delete_reason_words(DeleteReason reason) { return kReasonWords[int(reason)]; }

void raise_exit_status(int status) {
  if (status > g_exit_status) g_exit_status = status;
}

int exit_status_so_far() { return g_exit_status; }

}  // namespace app
