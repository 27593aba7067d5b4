// Placeholder until this command lands.
#include <cstdio>

#include "tools/commands.h"

namespace tools {

int cmd_check(int, char**) {
  std::fprintf(stderr, "vlcdb check: not available yet\n");
  return 2;
}

}  // namespace tools
