// The console: standard output for the messages, the error stream for the
// system-error line, interleaved in the order written.  Each text is
// flushed before the call returns, unless the program asked to hold its
// output and it goes to a file or a pipe (a batch job's log, not a
// terminal): then the messages are held until the hold is full, the error
// stream is written, the program waits or ends, so that a night's thousands
// of lines and progress dots take a few writes instead of one each (the
// log, when one is kept, still gets every text at once).  A failing write
// is remembered, for the exit status, and every text goes to the tee (the
// log) as well.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "platform/dos.h"

namespace dos {

namespace {

ConsoleTee* g_tee = nullptr;
int g_failed[2] = {0, 0};  // DOS code of the first failure: stdout, stderr

// Messages held for standard output while it is not a terminal.
constexpr std::size_t kHoldBytes = 4096;
char g_hold[kHoldBytes];
std::size_t g_hold_used = 0;
bool g_holding = false;  // hold_console_output was called and stdout is no terminal

void write_out(const char* text, std::size_t length, bool error_stream) {
  std::FILE* to = error_stream ? stderr : stdout;
  errno = 0;
  bool ok = std::fwrite(text, 1, length, to) == length;
  ok = std::fflush(to) == 0 && ok;
  if (!ok) {
    int& failed = g_failed[error_stream ? 1 : 0];
    if (failed == 0) failed = errno != 0 ? dos_error_from_errno(errno) : kErrWriteFault;
    std::clearerr(to);
  }
}

void flush_held() {
  if (g_hold_used == 0) return;
  const std::size_t n = g_hold_used;
  g_hold_used = 0;
  write_out(g_hold, n, false);
}

void put(const char* text, std::size_t length, bool error_stream) {
  if (error_stream || !g_holding) {
    flush_held();
    write_out(text, length, error_stream);
  } else {
    if (g_hold_used + length > kHoldBytes) flush_held();
    if (length > kHoldBytes) {
      write_out(text, length, false);
    } else {
      std::memcpy(g_hold + g_hold_used, text, length);
      g_hold_used += length;
    }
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

void out_parts(std::initializer_list<std::string_view> parts) {
  char small[512];
  std::size_t n = 0;
  for (std::string_view part : parts) n += part.size();
  if (n > sizeof small) {
    std::string big;
    big.reserve(n);
    for (std::string_view part : parts) big.append(part);
    put(big.data(), big.size(), false);
    return;
  }
  char* at = small;
  for (std::string_view part : parts) {
    if (!part.empty()) std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  put(small, n, false);
}

void err(const char* text) { put(text, std::char_traits<char>::length(text), true); }

void errf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  putv(true, format, args);
  va_end(args);
}

void keep_running_without_reader() { std::signal(SIGPIPE, SIG_IGN); }

void hold_console_output() {
  if (g_holding || isatty(STDOUT_FILENO)) return;
  g_holding = true;
  std::atexit(flush_held);
}

void console_flush() { flush_held(); }

bool console_failed(bool error_stream, int& code) {
  flush_held();
  code = g_failed[error_stream ? 1 : 0];
  return code != 0;
}

void set_console_tee(ConsoleTee* tee) { g_tee = tee; }

}  // namespace dos
