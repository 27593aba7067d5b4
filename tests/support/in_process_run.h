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

// Leaves in dir what a run of the program killed inside a transaction
// leaves (what it wrote stays, its journal among it): the run, in this
// process on a clock that stands still, is cut at the first file call after
// which the next open rolls the database back, dir's board put back before
// each try.  The
// drive mappings the run needs must be set.  False when no call leaves one.
bool leave_interrupted_run(const std::string& dir, const std::vector<std::string>& args);

// The same for a run stopped after its commit point: the first cut after
// which the next open still deletes held files (and appends the notices)
// of the committed transaction.  Drive B: must map to dir.
bool leave_run_stopped_after_commit(const std::string& dir, const std::vector<std::string>& args);

}  // namespace testing_support
