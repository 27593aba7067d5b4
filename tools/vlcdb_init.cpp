// vlcdb init [--force] [DIR]: write the standard dictionary.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/control_schema.h"
#include "platform/dos.h"
#include "tools/commands.h"
#include "tools/standard_dict.h"
#include "tools/tool_paths.h"

namespace tools {

int cmd_init(int argc, char** argv) {
  bool force = false;
  const char* dir_arg = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--force") == 0) {
      // Options and DIR may come in either order; a second DIR or an unknown option ends in the
      // usage line.
      force = true;
    } else if (argv[i][0] == '-' || dir_arg != nullptr) {
      std::fprintf(stderr, "usage: vlcdb init [--force] [DIR]\n");
      return 2;
    } else {
      dir_arg = argv[i];
    }
  }
  std::string dir = dir_arg != nullptr ? dir_arg : ".";
  // A bad directory gives status 1 here, while check, dump and repair give 2.
  if (!require_directory("init", dir)) return 1;
  std::string path = dir + "/" + schema::kDictionaryName;
  if (dos::find_first(path.c_str())) {
    if (!force) {
      std::fprintf(stderr,
                   "vlcdb init: %s exists; give --force to replace it with the standard "
                   "dictionary\n",
                   dos::shown_host_path(path.c_str()).c_str());
      return 1;
    }
  }
  dos::RunLock lock;
  // The lock object lives until the function returns, so it spans the write of the dictionary.
  if (!lock_database(lock, dir, "init")) return 8;
  // Cleared first, so that a value left by an earlier call is not reported as the reason for this
  // failure.
  errno = 0;
  if (!standard_dictionary().write(path)) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    std::fprintf(stderr, "vlcdb init: %s: cannot write the dictionary: %s\n",
                 shown_path(path).c_str(), err != 0 ? std::strerror(err) : "write failed");
    return 1;
  }
  std::printf("wrote %s\n", path.c_str());
  return 0;
}

}  // namespace tools
