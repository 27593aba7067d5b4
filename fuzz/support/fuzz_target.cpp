/*
 * Quiets the console, makes the board and enters the work directory first, then stacks the faked
 * clock and the jail over the default environment.
 */
#include "fuzz/support/fuzz_target.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzing {

bool TargetEnv::prepare() {
  quiet_console();
  sample_files();
  if (::chdir(work_dir().c_str()) != 0) {
    std::perror("chdir");
    std::abort();
  }
  return true;
}

TargetEnv::TargetEnv(JailEnv::Escape escape)
    : clock_(dos::default_env(), kToday, kNow), jail_(clock_, work_dir(), escape), use_(jail_) {}

}  // namespace fuzzing
