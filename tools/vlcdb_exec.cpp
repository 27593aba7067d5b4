// vlcdb exec: the engine shell over standard input and output.
#include <cstdio>
#include <iostream>

#include "tools/commands.h"
#include "tools/exec_script.h"
#include "tools/tool_paths.h"

namespace tools {

int cmd_exec(int argc, char**) {
  if (argc != 0) {
    std::fprintf(stderr, "usage: vlcdb exec  (commands on standard input)\n");
    return 2;
  }
  // The script may change the database: no vlresync run may overlap it.
  dos::RunLock lock;
  if (!lock_database(lock, "", "exec")) return 8;
  return run_exec_script(std::cin, std::cout, std::cerr);
}

}  // namespace tools
