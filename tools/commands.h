// The subcommands of vlcdb.  Of the engine they use its call interface
// (engine/db.h), its read-only inspection face (engine/inspect.h), the
// stored layouts (engine/layout.h), the checks over a snapshot of the files
// (engine/check_snapshot.h, check_passes.h, check_report.h), the
// read-only view of check and dump (engine/read_only_view.h), the
// derivations a repair rests on (engine/check_free_derive.h,
// check_owner_derive.h) and the repair entries (engine/maintenance.h); of
// the platform its DOS services (platform/dos.h); of the program only the
// control database's names and layouts (app/control_schema.h).
#pragma once

#include <string>

namespace tools {

// Each takes the arguments after the subcommand's name and returns the exit
// status.
int cmd_init(int argc, char** argv);    // vlcdb init [DIR]
int cmd_exec(int argc, char** argv);    // vlcdb exec  (commands on stdin)
int cmd_check(int argc, char** argv);   // vlcdb check [DIR]
int cmd_dump(int argc, char** argv);    // vlcdb dump [DIR] [RECORD]
int cmd_sample(int argc, char** argv);  // vlcdb sample DIR
int cmd_repair(int argc, char** argv);  // vlcdb repair [DIR] [RECORD]
int cmd_global(int argc, char** argv);  // vlcdb global [DIR] [N [VALUE]]

// The passes of vlcdb check over the database in dir, their report on
// standard output; 0 sound, 1 problems, 2 not loaded (a line naming
// `command` on the error stream).
int check_database(const std::string& dir, const std::string& dict, const char* command);

}  // namespace tools
