// The subcommands of vlcdb, each over the engine's public interface
// (engine/db.h), its read-only inspection face (engine/inspect.h) and the
// stored layouts (engine/layout.h).
#pragma once

namespace tools {

// Each takes the arguments after the subcommand's name and returns the exit
// status.
int cmd_init(int argc, char** argv);    // vlcdb init [DIR]
int cmd_exec(int argc, char** argv);    // vlcdb exec  (commands on stdin)
int cmd_check(int argc, char** argv);   // vlcdb check [DIR]
int cmd_dump(int argc, char** argv);    // vlcdb dump [DIR] [RECORD]
int cmd_sample(int argc, char** argv);  // vlcdb sample DIR

}  // namespace tools
