// vlcdb sample DIR: a small sample board to run vlresync on.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "app/control_schema.h"
#include "tools/commands.h"
#include "tools/exit_status.h"
#include "tools/sample_board.h"
#include "tools/sample_content.h"

namespace tools {

// Turns one directory argument into a sample board on disk, then prints what was written and how
// to run vlresync on it. The board is built in memory first and handed to write_board; the summary
// is counted from that same in-memory board, not read back from disk.
int cmd_sample(int argc, char** argv) {
  if (argc != 1 || argv[0][0] == '\0') {
    std::fprintf(stderr, "usage: vlcdb sample DIR\n");
    return exit_status::kUsage;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  // Made absolute so the cd and export lines printed at the end work from any directory; the
  // normalising is purely textual, so DIR need not exist yet.
  const std::string dir = fs::absolute(argv[0], ec).lexically_normal().string();
  if (ec) {
    std::fprintf(stderr, "vlcdb sample: %s: %s\n", argv[0], ec.message().c_str());
    return exit_status::kProblems;
  }
  // Must come before write_board, so that an existing database is refused rather than written
  // over.
  if (fs::exists(dir + "/" + schema::kDictionaryName, ec)) {
    std::fprintf(stderr, "vlcdb sample: %s already holds a database; remove it first\n",
                 dir.c_str());
    return exit_status::kProblems;
  }
  const Board board = sample_content(std::time(nullptr));
  std::string error;
  if (!write_board(dir, board, error)) {
    std::fprintf(stderr, "vlcdb sample: %s\n", error.c_str());
    return exit_status::kProblems;
  }
  // Level 0 entries are left out of in_table even when flagged: levels 0, 3, 5, all flagged, give
  // 1 and 2.
  int not_users = 0, in_table = 0;
  for (const BoardUser& u : board.users) {
    if (u.level == 0) ++not_users;
    if (u.level != 0 && u.in_table) ++in_table;
  }
  std::printf("Sample board written to %s\n", dir.c_str());
  std::printf("  %s and its files   the control database\n", schema::kDictionaryName);
  std::printf("  %-24s %zu users (%d with level 0), %d of them in the users table\n",
              board.users_file.c_str(), board.users.size(), not_users, in_table);
  // The temporary string lives until printf returns, so its c_str() stays valid here.
  std::printf("  %-24s %zu held files in the database\n", (board.held_dir + "/").c_str(),
              board.files.size());
  std::printf("Global records 2 and 4 name %s and %s; drive B: is the board.\n",
              board.held_value.c_str(), board.users_value.c_str());
  std::printf("Run it with:\n  cd %s\n  export VLRESYNC_DRIVE_B=%s\n  vlresync 1\n", dir.c_str(),
              dir.c_str());
  return exit_status::kDone;
}

}  // namespace tools
