// The command line: the options the program knows, and the node argument.
//
// Every argument that begins with "-" must be a known option ("--" ends
// the options, so that a node argument may begin with "-" after it), and
// the word help (any letter case) asks for the usage as --help does; any
// other argument keeps its old meaning, its first character naming the node.
#pragma once

#include <string>
#include <vector>

namespace app {

struct Options {
  bool help = false;
  bool version = false;
  bool dry_run = false;
  bool rebuild_users = false;
  bool held_dir_empty = false;     // the held-files directory really is empty
  std::string log;                 // host path of the log; empty: none
  std::vector<std::string> nodes;  // the arguments that are not options
};

// False with `error` set ("unknown option '-x'") when an argument is not
// an option that the program knows or an option lacks its argument (the
// word after --log beginning with "-" is taken for a forgotten one).
bool parse_options(int argc, char** argv, Options& options, std::string& error);

// The usage text, for --help.
std::string usage_text();

}  // namespace app
