// vlcdb: the control database's companion tool.
#include <cstdio>
#include <cstring>

#include "tools/commands.h"

namespace {

void usage(std::FILE* to) {
  std::fputs(
      "usage: vlcdb COMMAND [ARGS]\n"
      "  init [DIR]           write the standard dictionary VL01CDB.DBD into DIR\n"
      "  exec                 run engine commands from standard input in the\n"
      "                       current directory, one status line per command\n"
      "  check [DIR]          verify every file of the database in DIR\n"
      "  dump [DIR] [RECORD]  print the records of one or every record type\n"
      "  sample DIR           create a small sample board in DIR\n",
      to);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  const char* cmd = argv[1];
  int sub_argc = argc - 2;
  char** sub_argv = argv + 2;
  if (std::strcmp(cmd, "init") == 0) return tools::cmd_init(sub_argc, sub_argv);
  if (std::strcmp(cmd, "exec") == 0) return tools::cmd_exec(sub_argc, sub_argv);
  if (std::strcmp(cmd, "check") == 0) return tools::cmd_check(sub_argc, sub_argv);
  if (std::strcmp(cmd, "dump") == 0) return tools::cmd_dump(sub_argc, sub_argv);
  if (std::strcmp(cmd, "sample") == 0) return tools::cmd_sample(sub_argc, sub_argv);
  if (std::strcmp(cmd, "--help") == 0 || std::strcmp(cmd, "-h") == 0) {
    usage(stdout);
    return 0;
  }
  std::fprintf(stderr, "vlcdb: unknown command '%s'\n", cmd);
  usage(stderr);
  return 2;
}
