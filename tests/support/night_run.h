// A night's run of the program in this process, and the board of a night
// that removes something in every step, for the tests that run whole
// nights over failing or interrupted environments:
//
//   ASSERT_TRUE(build_board(dir, removal_board()));
//   int status = run_night(dir, env);   // vlresync 1 over env
#pragma once

#include <string>

#include "platform/env.h"
#include "tools/sample_board.h"

namespace testing_support {

// One night's run (vlresync 1) in dir over `env`, on a clock that stands
// still at today's date and 03:00 (so that no wait sleeps and every notice
// carries the same time), its record buffers cleared as a new process has
// them; the console is captured.  Its exit status.
int run_night(const std::string& dir, dos::Env& env);

// Hosts, members and recipients no longer users, files expired, missing
// and without recipients, orphans of each set; and a user who joined after
// the users table was written and is the only recipient of FORNEW.ZIP (the
// freshen adds NEWBIE; a table that loses NEWBIE loses the file too).  The
// USERS file is newer than the table, so the night freshens it.
tools::Board removal_board();

}  // namespace testing_support
