// The environment every fuzz target runs in: the faked clock (so that the
// program's open retries do not sleep) over the POSIX environment, inside
// a jail that keeps the file calls in the work directory; the console
// quiet, the current directory the work directory.
#pragma once

#include "fuzz/support/fuzz_board.h"
#include "fuzz/support/jail_env.h"
#include "tests/doubles/fake_clock_env.h"

namespace fuzzing {

class TargetEnv {
 public:
  explicit TargetEnv(JailEnv::Escape escape);
  // Before each run: the clock back at the board's day.
  void reset_clock() { clock_.set(kToday, kNow); }

 private:
  // The sample board made, the console quiet, the work directory current:
  // before the jail is installed.
  static bool prepare();

  bool prepared_ = prepare();
  doubles::FakeClockEnv clock_;
  JailEnv jail_;
  dos::ScopedEnv use_;
};

}  // namespace fuzzing
