// Placeholder until this command lands.
#include <cstdio>

#include "tools/commands.h"

namespace tools {

int cmd_sample(int, char**) {
  std::fprintf(stderr, "vlcdb sample: not available yet\n");
  return 2;
}

}  // namespace tools
