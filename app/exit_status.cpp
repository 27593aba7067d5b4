/*
 * Keeps one process-wide status, reason and told flag, which change together so that they describe
 * the same failure.
 */
#include "app/exit_status.h"

namespace app {

namespace {

int g_status = kExitDone;
std::string g_reason;
bool g_told = false;

}  // namespace

int fail_run(int status, const std::string& reason, bool told_on_stderr) {
  if (status > g_status) {
    g_status = status;
    g_reason = reason;
    g_told = told_on_stderr;
  }
  // Gives back the caller's own status: after 12, a failure of 4 returns 4.
  return status;
}

int exit_status_so_far() { return g_status; }
const std::string& exit_reason() { return g_reason; }
bool exit_reason_told() { return g_told; }

void reset_exit_status() {
  g_status = kExitDone;
  g_reason.clear();
  g_told = false;
}

}  // namespace app
