// The dry run: the whole night's work on a private copy of the control
// database, with the held-files directory simulated (files that would be
// deleted are only noted) and the notices written into the copy's
// directory, so that nothing on the board changes.
#pragma once

#include <string>

#include "app/run_summary.h"

namespace app {

// Copies the dictionary and every data and key file of the current
// directory into a private directory, sets settings().db_dir to it and
// settings().dry_run.  False, with a line on the error stream, when the
// copy cannot be made.
bool start_dry_run();
// Removes the private copy.
void end_dry_run();

// Deletes a held file; in the dry run notes that it would.
void delete_held_file(const char* path, DeleteReason reason);
// Notes a notice line of the dry run for its summary.
void note_dry_run_notice(const std::string& line);

// The dry run's account of the held files it would delete and the notices
// it would write (to `message_file`), each line ending in "\n".
std::string dry_run_report(const RunSummary& s, const std::string& message_file);

}  // namespace app
