// The run lock: held by a vlresync run for its whole length and by the
// database tool while it changes a database, so that two of them never
// overlap.  It is an exclusive lock on the file VL01CDB.LCK beside the
// dictionary, which the DOS programs do not use; the lock does not keep
// them out (their sharing modes do, while the dictionary loads).
#pragma once

#include <string>

#include "platform/dos.h"

namespace app {

constexpr const char* kRunLockName = "VL01CDB.LCK";

enum class LockResult {
  Taken,        // held until the lock is released
  Busy,         // another run holds it (a line on the error stream)
  Unavailable,  // the lock file cannot be made or opened (no line)
};

// Takes the run lock of the database in `dir` (a directory ending in a
// separator, or empty for the current one), trying for about two seconds
// while another holder has it.  With create false a missing lock file
// gives Unavailable.  `program` names the caller in the refusal line.
LockResult take_run_lock(dos::RunLock& lock, const std::string& dir, bool create,
                         const char* program);

}  // namespace app
