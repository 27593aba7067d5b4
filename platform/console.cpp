// The console: standard output for the messages, the error stream for the
// system-error line, each flushed before the call returns so that the two
// interleave in the order written.  A failing write is remembered, for the
// exit status, and every text goes to the tee (the log) as well.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/dos.h"

namespace dos {

namespace {

ConsoleTee* g_tee = nullptr;
int g_failed[2] = {0, 0};  // DOS code of the first failure: stdout, stderr

void put(const char* text, std::size_t length, bool error_stream) {
  std::FILE* to = error_stream ? stderr : stdout;
  errno = 0;
  bool ok = std::fwrite(text, 1, length, to) == length;
  ok = std::fflush(to) == 0 && ok;
  if (!ok) {
    int& failed = g_failed[error_stream ? 1 : 0];
    if (failed == 0) failed = errno != 0 ? dos_error_from_errno(errno) : kErrWriteFault;
    std::clearerr(to);
  }
  if (g_tee != nullptr) g_tee->text(text, length, error_stream);
}

void putv(bool error_stream, const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (std::size_t(n) < sizeof small) {
    put(small, std::size_t(n), error_stream);
    return;
  }
  std::string big(std::size_t(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  put(big.data(), std::size_t(n), error_stream);
}

}  // namespace

void out(const char* text) { put(text, std::char_traits<char>::length(text), false); }

void out(const std::string& text) { put(text.data(), text.size(), false); }

void outf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  putv(false, format, args);
  va_end(args);
}

void err(const char* text) { put(text, std::char_traits<char>::length(text), true); }

void errf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  putv(true, format, args);
  va_end(args);
}

void keep_running_without_reader() { std::signal(SIGPIPE, SIG_IGN); }

bool console_failed(bool error_stream, int& code) {
  code = g_failed[error_stream ? 1 : 0];
  return code != 0;
}

void set_console_tee(ConsoleTee* tee) { g_tee = tee; }

}  // namespace dos
