// The console: standard output for the messages, the error stream for the
// system-error line, each flushed before the call returns so that the two
// interleave in the order written.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/dos.h"

namespace dos {

void out(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void outf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

void err(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

void errf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

}  // namespace dos
