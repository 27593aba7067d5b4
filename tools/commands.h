// The subcommands of vlcdb, each over the engine's public interface
// (engine/db.h), its read-only inspection face (engine/inspect.h) and the
// stored layouts (engine/layout.h).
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

// The passes of vlcdb check over the database in dir, their report on
// standard output; 0 sound, 1 problems, 2 not loaded (a line naming
// `command` on the error stream).
int check_database(const std::string& dir, const std::string& dict, const char* command);

}  // namespace tools
