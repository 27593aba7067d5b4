#include "app/run_lock.h"

#include <filesystem>
#include <system_error>

namespace app {

namespace {

// 20 attempts with 19 pauses of 0.10 s between them make about 1.9 s of waiting.
constexpr int kLockAttempts = 20;
constexpr unsigned kLockPauseHundredths = 10;

}  // namespace

// Retries only while another holder has the file; any other error returns at once, without a line.
LockResult take_run_lock(dos::RunLock& lock, const std::string& dir, bool create,
                         const char* program) {
  const std::string path = dir + kRunLockName;
  for (int attempt = 1;; ++attempt) {
    if (lock.try_lock(path.c_str(), create)) return LockResult::Taken;
    if (dos::last_error() != dos::kErrSharingViolation) return LockResult::Unavailable;
    if (attempt == kLockAttempts) break;
    dos::wait_hundredths(kLockPauseHundredths);
  }
  // The refusal line shows an absolute path where one can be formed, else the best form reached so
  // far.
  std::string host;
  if (!dos::host_path(path.c_str(), host)) host = path;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(host, ec);
  if (!ec) host = absolute.lexically_normal().string();
  dos::errf("%s: another vlresync run or vlcdb holds the run lock %s; nothing was done\n",
            program, host.c_str());
  return LockResult::Busy;
}

}  // namespace app
