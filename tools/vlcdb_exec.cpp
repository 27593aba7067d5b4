// vlcdb exec: the engine shell over standard input and output.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <istream>
#include <streambuf>

#include "tools/commands.h"
#include "tools/exec_script.h"
#include "tools/tool_paths.h"

namespace tools {

namespace {

// Standard input a line at a time through stdio's own buffer: a script
// piped in is read in large blocks rather than a call per character, and
// a line typed at a terminal runs as soon as it is complete.
class StdinLines : public std::streambuf {
 public:
  StdinLines() = default;
  StdinLines(const StdinLines&) = delete;
  StdinLines& operator=(const StdinLines&) = delete;
  ~StdinLines() override { std::free(line_); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const ssize_t n = ::getline(&line_, &size_, stdin);
    if (n <= 0) return traits_type::eof();
    setg(line_, line_, line_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  char* line_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

int cmd_exec(int argc, char**) {
  if (argc != 0) {
    std::fprintf(stderr, "usage: vlcdb exec  (commands on standard input)\n");
    return 2;
  }
  // The script may change the database: no vlresync run may overlap it.
  dos::RunLock lock;
  if (!lock_database(lock, "", "exec")) return 8;
  StdinLines lines;
  std::istream in(&lines);
  return run_exec_script(in, std::cout, std::cerr);
}

}  // namespace tools
