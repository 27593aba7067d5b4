// vlcdb init [--force] [DIR]: write the standard dictionary.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/control_schema.h"
#include "platform/dos.h"
#include "tools/backup.h"
#include "tools/commands.h"
#include "tools/exit_status.h"
#include "tools/standard_dict.h"
#include "tools/tool_paths.h"

namespace tools {

int cmd_init(int argc, char** argv) {
  bool force = false;
  const char* dir_arg = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--force") == 0) {
      force = true;
    } else if (argv[i][0] == '-' || dir_arg != nullptr) {
      std::fprintf(stderr, "usage: vlcdb init [--force] [DIR]\n");
      return exit_status::kUsage;
    } else {
      dir_arg = argv[i];
    }
  }
  std::string dir = dir_arg != nullptr ? dir_arg : ".";
  if (!require_directory("init", dir)) return exit_status::kProblems;
  std::string path = dir + "/" + schema::kDictionaryName;
  // A look that fails tells nothing of a dictionary there (the line on the
  // error stream says why): nothing is written on a guess.
  dos::Presence there = dos::look_for_file(path.c_str());
  if (there == dos::Presence::kUntold) return exit_status::kProblems;
  if (there == dos::Presence::kFile) {
    if (!force) {
      std::fprintf(stderr,
                   "vlcdb init: %s exists; give --force to replace it with the standard "
                   "dictionary\n",
                   dos::shown_host_path(path.c_str()).c_str());
      return exit_status::kProblems;
    }
  }
  dos::RunLock lock;
  if (!lock_database(lock, dir, "init")) return exit_status::kLocked;
  there = dos::look_for_file(path.c_str());
  if (there == dos::Presence::kUntold) return exit_status::kProblems;
  if (there == dos::Presence::kFile) {
    // The dictionary replaced is kept, so that --force given by mistake
    // can be undone.
    std::string why;
    const std::string kept = keep_backup(path, why);
    if (kept.empty()) {
      std::fprintf(stderr,
                   "vlcdb init: %s: cannot keep a copy of the dictionary: %s; nothing "
                   "was changed\n",
                   shown_path(path).c_str(), why.c_str());
      return exit_status::kProblems;
    }
    std::printf("kept the old dictionary as %s\n", dos::shown_host_path(kept.c_str()).c_str());
  }
  errno = 0;
  if (!standard_dictionary().write(path)) {
    const int err = errno;
    std::fprintf(stderr, "vlcdb init: %s: cannot write the dictionary: %s\n",
                 shown_path(path).c_str(), err != 0 ? std::strerror(err) : "write failed");
    return exit_status::kProblems;
  }
  std::printf("wrote %s\n", path.c_str());
  return exit_status::kDone;
}

}  // namespace tools
