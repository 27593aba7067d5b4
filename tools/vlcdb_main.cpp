// vlcdb: the control database's companion tool.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "app/control_schema.h"
#include "engine/db.h"
#include "platform/dos.h"
#include "tools/commands.h"

namespace {

// The suite's version, as vlresync --version gives it.
constexpr const char* kVersion = "1.1";

struct Command {
  const char* name;
  int (*run)(int, char**);
  const char* usage;  // the command's lines of the usage, each ending in "\n"
};

constexpr Command kCommands[] = {
    {"init", tools::cmd_init,
     "  init [--force] [DIR]  write the standard dictionary VL01CDB.DBD into DIR;\n"
     "                        an existing one is replaced only with --force\n"},
    {"exec", tools::cmd_exec,
     "  exec                  run engine commands from standard input in the\n"
     "                        current directory, one status line per command\n"},
    {"check", tools::cmd_check,
     "  check [DIR]           verify every file of the database in DIR\n"},
    {"dump", tools::cmd_dump,
     "  dump [DIR] [RECORD]   print the records of one or every record type\n"
     "  dump --script [DIR]   write the database as an exec script that rebuilds it\n"},
    {"repair", tools::cmd_repair,
     "  repair [DIR] [RECORD] repair every record type (or RECORD) from its data\n"
     "                        file: lay damaged free chains and owners' member\n"
     "                        links anew and rebuild the key files, keeping each\n"
     "                        file replaced as NAME.BAK; then check\n"},
    {"sample", tools::cmd_sample, "  sample DIR            create a small sample board in DIR\n"},
};

void usage(std::FILE* to) {
  std::fputs("usage: vlcdb COMMAND [ARGS]\n", to);
  for (const Command& c : kCommands) std::fputs(c.usage, to);
  std::fputs(
      "  help [COMMAND]        print this text, or one command's usage\n"
      "  --version             print the version\n"
      "\n"
      "Exit status: 0 done; 1 problems found or a file could not be written;\n"
      "2 usage error or a database that cannot be opened; 8 another vlresync\n"
      "run or vlcdb holds the run lock, or (repair) another task has the\n"
      "database open; 16 output could not be written.\n"
      "COMMAND --help prints the usage of that command.\n",
      to);
}

const Command* find_command(const char* name) {
  for (const Command& c : kCommands)
    if (std::strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

bool is_help(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

int command_usage(const Command& c) {
  std::printf("usage: vlcdb %s\n%s", c.name, c.usage);
  return 0;
}

int dispatch(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  const char* cmd = argv[1];
  if (is_help(cmd)) {
    usage(stdout);
    return 0;
  }
  if (std::strcmp(cmd, "--version") == 0 || std::strcmp(cmd, "-V") == 0) {
    std::printf("vlcdb version %s\n", kVersion);
    return 0;
  }
  if (std::strcmp(cmd, "help") == 0) {
    if (argc == 2) {
      usage(stdout);
      return 0;
    }
    if (const Command* c = find_command(argv[2]); c != nullptr && argc == 3)
      return command_usage(*c);
    std::fprintf(stderr, "vlcdb: no command '%s'\n", argv[2]);
    usage(stderr);
    return 2;
  }
  const Command* c = find_command(cmd);
  if (c == nullptr) {
    std::fprintf(stderr, "vlcdb: unknown command '%s'\n", cmd);
    usage(stderr);
    return 2;
  }
  if (argc == 3 && is_help(argv[2])) return command_usage(*c);
  return c->run(argc - 2, argv + 2);
}

}  // namespace

int main(int argc, char** argv) {
  dos::keep_running_without_reader();
  // A journal's appends go only to the board's message files.
  db_set_append_stem(schema::kMessageFileStem);
  int status = dispatch(argc, argv);
  // Output that did not reach its file: a dump or check cut short.
  errno = 0;
  std::cout.flush();
  bool written = std::cout.good();
  written = std::fflush(stdout) == 0 && !std::ferror(stdout) && written;
  const int err = errno;
  if (!written) {
    std::fprintf(stderr, "vlcdb: cannot write standard output: %s\n",
                 err != 0 ? std::strerror(err) : "write error");
    if (status < 16) status = 16;
  }
  return status;
}
