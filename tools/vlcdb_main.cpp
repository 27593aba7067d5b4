// vlcdb: the control database's companion tool.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "app/control_schema.h"
#include "engine/db.h"
#include "platform/dos.h"
#include "tools/commands.h"
#include "tools/exit_status.h"

namespace {

// The suite's version, as vlresync --version gives it.
constexpr const char* kVersion = "1.1";

// Maps the first argument to a handler through one table and turns the handler's result into the
// exit status. dispatch looks the word up in kCommands and calls run with the arguments that
// follow it. The same table supplies the text for usage and command_usage, so an entry added there
// is both runnable and listed. main then flushes both output streams and may raise the status when
// output was lost. takes_dict only adds a line to the printed help; --dict itself reaches the
// handler among its other arguments.
struct Command {
  const char* name;
  int (*run)(int, char**);
  const char* usage;  // the command's lines of the usage, each ending in "\n"
  bool takes_dict;    // the command takes --dict NAME
};

// Declared ahead because kCommands points to it, while its body searches kCommands.
int cmd_help(int argc, char** argv);

// The order of the entries is the order of the printed help.
constexpr Command kCommands[] = {
    {"init", tools::cmd_init,
     "  init [--force] [DIR]  write the standard dictionary VL01CDB.DBD into DIR;\n"
     "                        an existing one is replaced only with --force, and\n"
     "                        kept first as VL01CDB.DBD.BAK\n",
     false},
    {"exec", tools::cmd_exec,
     "  exec [--stop-at-failure]\n"
     "                        run engine commands from standard input in the\n"
     "                        current directory, one status line per command;\n"
     "                        status 1 when a line is malformed or a call returns\n"
     "                        a negative status (the first is named on the error\n"
     "                        stream); --stop-at-failure runs no line after it;\n"
     "                        the line help lists the commands\n",
     false},
    {"check", tools::cmd_check,
     "  check [DIR]           verify every file of the database in DIR as the next\n"
     "                        open will find it, changing nothing, and note held\n"
     "                        files without a record and records without their\n"
     "                        file; status 3 when sound but an interrupted run\n"
     "                        left work (told) for the next vlresync run\n",
     true},
    {"dump", tools::cmd_dump,
     "  dump [DIR] [RECORD]   print the records of one or every record type\n"
     "  dump --script [DIR]   write the database as an exec script that rebuilds it\n",
     true},
    {"global", tools::cmd_global,
     "  global [DIR] [N [VALUE]]\n"
     "                        show the global records (2 the held-files directory,\n"
     "                        4 the USERS file), or record N, or set it to VALUE\n",
     true},
    {"repair", tools::cmd_repair,
     "  repair [DIR] [RECORD] repair every record type (or RECORD) from its data\n"
     "                        file: lay damaged free chains and owners' member\n"
     "                        links anew and rebuild damaged key files, keeping\n"
     "                        each file replaced as NAME.BAK, a commit per type;\n"
     "                        then check\n"
     "  repair --salvage [DIR] write the database anew from every record that lies\n"
     "                        whole, dropping the links it cannot trust, and say\n"
     "                        what was lost; status 1 when something was\n",
     true},
    {"sample", tools::cmd_sample, "  sample DIR            create a small sample board in DIR\n",
     false},
    {"help", cmd_help, "  help [COMMAND]        print this text, or one command's usage\n", false},
};

constexpr const char* kDictUsage =
    "  --dict NAME           use the dictionary NAME in place of VL01CDB.DBD\n";

// The caller picks the stream: stdout when help was asked for, stderr when the text accompanies an
// error, which keeps it out of piped output.
void usage(std::FILE* to) {
  std::fputs("usage: vlcdb COMMAND [ARGS]\n", to);
  for (const Command& c : kCommands) std::fputs(c.usage, to);
  std::fputs(
      "  --version             print the version\n"
      "Options of check, dump, global and repair:\n",
      to);
  std::fputs(kDictUsage, to);
  std::fputs(
      "\n"
      "Exit status: 0 done; 1 problems found, a call failed or a file could not be\n"
      "written; 2 usage error or a database that cannot be opened; 3 (check, dump)\n"
      "an interrupted run left work for the next vlresync run; 8 another vlresync\n"
      "run or vlcdb holds the run lock, or (repair, global) another task has the\n"
      "database open; 16 output could not be written.\n"
      "COMMAND --help prints the usage of that command.\n",
      to);
}

// The match is exact and case-sensitive. The pointer leads into the static table and stays valid
// for the whole run; null means no such command, and callers must test for it.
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
  if (c.takes_dict) std::fputs(kDictUsage, stdout);
  return tools::exit_status::kDone;
}

// vlcdb help [COMMAND]
int cmd_help(int argc, char** argv) {
  if (argc == 0) {
    usage(stdout);
    return tools::exit_status::kDone;
  }
  if (const Command* c = find_command(argv[0]); c != nullptr && argc == 1) return command_usage(*c);
  std::fprintf(stderr, "vlcdb: no command '%s'\n", argv[0]);
  usage(stderr);
  return tools::exit_status::kUsage;
}

int dispatch(int argc, char** argv) {
  // The program's own name is argv[0], so a count below 2 means no command was given. That is a
  // usage error, though --help prints the same text and ends as done.
  if (argc < 2) {
    usage(stderr);
    return tools::exit_status::kUsage;
  }
  const char* cmd = argv[1];
  if (is_help(cmd)) {
    usage(stdout);
    return tools::exit_status::kDone;
  }
  if (std::strcmp(cmd, "--version") == 0 || std::strcmp(cmd, "-V") == 0) {
    std::printf("vlcdb version %s\n", kVersion);
    return tools::exit_status::kDone;
  }
  const Command* c = find_command(cmd);
  if (c == nullptr) {
    std::fprintf(stderr, "vlcdb: unknown command '%s'\n", cmd);
    usage(stderr);
    return tools::exit_status::kUsage;
  }
  // Help is answered here only when it is the sole argument. With more words, as in dump --help X,
  // the handler gets them all as they are.
  if (argc == 3 && is_help(argv[2])) return command_usage(*c);
  // The program and command names are dropped: vlcdb global . 4 has argc 4 and reaches cmd_global
  // with argc 2, its argv[0] being the dot.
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
  // std::cout goes first, since in its default synchronised state it writes through stdout, which
  // is flushed next.
  std::cout.flush();
  bool written = std::cout.good();
  // The old value of written stands last so that the flush runs even after std::cout has failed.
  // ferror also catches a write that failed earlier in the run, when this flush may have nothing
  // left to report.
  written = std::fflush(stdout) == 0 && !std::ferror(stdout) && written;
  // Saved before fprintf can change it. It can be 0 when the failure came earlier, as errno was
  // cleared above; the message then falls back to a plain write error.
  const int err = errno;
  if (!written) {
    std::fprintf(stderr, "vlcdb: cannot write standard output: %s\n",
                 err != 0 ? std::strerror(err) : "write error");
    // Lost output outranks the lower results, so a 3 from check becomes 16, while a status already
    // that high stays.
    if (status < tools::exit_status::kOutput) status = tools::exit_status::kOutput;
  }
  return status;
}
