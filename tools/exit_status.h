// The exit statuses of vlcdb, one name each.  When several apply, a command
// returns the highest, but for kPending, which a check gives only when it
// found no problem.
#pragma once

namespace tools::exit_status {

constexpr int kDone = 0;      // done; the database checked sound
constexpr int kProblems = 1;  // problems found, a call failed, a file not written
constexpr int kUsage = 2;     // usage, an unknown record type, a database not opened
// check and dump: sound, but an interrupted run left work that the next
// vlresync run does first (a journal to roll back or to finish).
constexpr int kPending = 3;
constexpr int kLocked = 8;   // the run lock is held, or the database is open elsewhere
constexpr int kOutput = 16;  // standard output could not be written

}  // namespace tools::exit_status
