// Held files that a commit could not delete from disk: they stay pending in
// the database's journal, and the next commit (or the next run) tries them
// again.  Told on the console (and so in the log), on the error stream with
// the host path and the system's reason, and counted for the summary; the
// run then ends with 4.
#pragma once

namespace app {

// After a commit of the sweep's removals: tells each deletion the engine
// could not make.
void report_undeleted_held_files();

}  // namespace app
