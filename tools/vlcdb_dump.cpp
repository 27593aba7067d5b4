// Placeholder until this command lands.
#include <cstdio>

#include "tools/commands.h"

namespace tools {

int cmd_dump(int, char**) {
  std::fprintf(stderr, "vlcdb dump: not available yet\n");
  return 2;
}

}  // namespace tools
