// The failing environment installed for the whole of a test program that
// uses these functions: every call of the program's run goes through one
// FaultEnv (over the POSIX environment), and these reach it.
//
//   dos::fault::reset();
//   dos::fault::arm(dos::fault::Op::Write, 2, dos::kErrDiskFull);
//   ... EXPECT_EQ(dos::fault::calls(dos::fault::Op::Open), 1);
//
// Environments installed with a dos::ScopedEnv over it (a faked clock made
// with the default target) pass their other calls on to it.
#pragma once

#include "tests/doubles/fault_env.h"

namespace dos::fault {

using Op = doubles::Op;

// As doubles::FaultEnv::arm, reset and calls, on the program's FaultEnv.
void arm(Op op, long nth, int error = kErrAccessDenied, long short_count = -1);
void reset();
long calls(Op op);
doubles::FaultEnv& env();

}  // namespace dos::fault
