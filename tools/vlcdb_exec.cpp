// vlcdb exec: the engine shell over standard input and output.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <istream>
#include <streambuf>

#include "app/control_schema.h"
#include "tools/commands.h"
#include "tools/exec_script.h"
#include "tools/exit_status.h"
#include "tools/tool_paths.h"

namespace tools {

namespace {

// Standard input as the system gives it: a script piped in or read from a
// file comes in large blocks, a line typed at a terminal (or sent by a
// program that waits for its answer) as soon as it is complete.  What is
// buffered is what has arrived, so that the shell can tell when no further
// line is ready and its answers must go out.
class StdinBlocks : public std::streambuf {
 public:
  StdinBlocks() = default;
  StdinBlocks(const StdinBlocks&) = delete;
  StdinBlocks& operator=(const StdinBlocks&) = delete;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
      n = ::read(0, block_, sizeof block_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    setg(block_, block_, block_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  char block_[1 << 16];
};

}  // namespace

int cmd_exec(int argc, char** argv) {
  ExecOptions options;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stop-at-failure") == 0) {
      options.stop_at_failure = true;
    } else {
      std::fprintf(stderr, "usage: vlcdb exec [--stop-at-failure]  (commands on standard input)\n");
      return exit_status::kUsage;
    }
  }
  // The script may change the database: no vlresync run may overlap it.
  // The lock of the current directory is taken first; each open of
  // another board takes that board's own.
  dos::RunLock lock;
  if (!lock_database(lock, "", "exec")) return exit_status::kLocked;
  StdinBlocks blocks;
  std::istream in(&blocks);
  if (lock.held()) options.held_lock = dos::shown_host_path(schema::kRunLockName);
  switch (run_exec_script(in, std::cout, std::cerr, options)) {
    case 0:
      return exit_status::kDone;
    case 8:
      return exit_status::kLocked;
    default:
      return exit_status::kProblems;
  }
}

}  // namespace tools
