// vlcdb init [DIR]: write the standard dictionary.
#include <cstdio>
#include <string>

#include "app/control_schema.h"
#include "tools/commands.h"
#include "tools/standard_dict.h"

namespace tools {

int cmd_init(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: vlcdb init [DIR]\n");
    return 2;
  }
  std::string dir = argc == 1 ? argv[0] : ".";
  std::string path = dir + "/" + schema::kDictionaryName;
  if (!standard_dictionary().write(path)) {
    std::perror(path.c_str());
    return 1;
  }
  std::printf("wrote %s\n", path.c_str());
  return 0;
}

}  // namespace tools
