// The validation passes and the held-file sweep as plain restarting scans:
// after every removal the scan starts again from the first record, and
// every presence test asks the file system.  The reference that the
// program's passes are held against in the tests: both must leave the
// same console, message file and database bytes on every board.
#pragma once

namespace testing_support::literal {

void validate_group_hosts();
void validate_group_members();
void validate_file_recipients();
void sweep_held_files();

}  // namespace testing_support::literal
