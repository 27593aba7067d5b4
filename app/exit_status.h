// The program's exit statuses, for the batch file or the scheduler that
// starts the night's run, and the reason the run gives for the status it
// ends with.
//
// When several failures are met, the highest status is the run's; the
// reason told with it is the first one given at that status.  A run that
// ends with a status other than 0 writes one line on the error stream
// saying why (unless a line there has said so already), and its log's end
// line gives the status and the reason.
#pragma once

#include <string>

namespace app {

constexpr int kExitDone = 0;
// An unknown option or a bad option argument: nothing was opened.
constexpr int kExitUsage = 2;
// The users table could not be brought up to date, a setting record is
// missing or unusable, the held-files directory could not be reached or is
// empty, a table is damaged or could not be read, the dry run's copy could
// not be made, a held file could not be deleted from disk.
constexpr int kExitFailed = 4;
// The database could not be opened for reading (another task held it, or
// it is not there), or another run holds the run lock.
constexpr int kExitNotOpened = 8;
// The database engine failed in the passes, the sweep or the final close,
// or a committed journal could not be removed.
constexpr int kExitEngineFailure = 12;
// Output could not be written (standard output or error, a message file,
// the log).
constexpr int kExitOutputFailed = 16;
// A run stopped by a signal: 128 and the signal's number.
constexpr int kExitSignalBase = 128;

// Raises the run's status to `status` (the highest wins) with the reason
// for it ("the held-files directory B:\HELD cannot be reached");
// told_on_stderr when a line on the error stream has already said so.
// Returns status, so that a failing routine may end with it.
int fail_run(int status, const std::string& reason, bool told_on_stderr = false);

// The run's exit status so far, and the reason given for it (empty for 0).
int exit_status_so_far();
const std::string& exit_reason();
// Whether the reason for the status has already been told on stderr.
bool exit_reason_told();
// A new run: status 0, no reason.
void reset_exit_status();

}  // namespace app
