// Placeholder until this command lands.
#include <cstdio>

#include "tools/commands.h"

namespace tools {

int cmd_exec(int, char**) {
  std::fprintf(stderr, "vlcdb exec: not available yet\n");
  return 2;
}

}  // namespace tools
