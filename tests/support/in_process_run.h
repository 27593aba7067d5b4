// The program run in this process, the way run_vlresync runs the binary,
// on whatever environment the test installs (a faked clock, a power loss):
//
//   doubles::FakeClockEnv clock;
//   RunResult r = run_vlresync_here(dir.path(), {"1"}, clock);
//
// The current directory is dir while it runs; the console is captured; an
// engine the run left open is closed, as the end of the process would.
#pragma once

#include <string>
#include <vector>

#include "platform/env.h"
#include "tests/support/app_run.h"

namespace testing_support {

RunResult run_vlresync_here(const std::string& dir, std::vector<std::string> args, dos::Env& env);

}  // namespace testing_support
