/*
 * Runs programs and routines for tests and collects what they print. run_program and
 * capture_console point descriptors 1 and 2 at temporary files and read these back with slurp once
 * the writing is over; unlike a pipe, a file does not stall a writer whose output nobody is
 * reading yet. HeldFile forks without an exec: its child opens a file, reports the outcome as one
 * byte on a pipe and then holds the file. Stdio is flushed before each fork and redirection, so
 * buffered text is neither duplicated nor sent to the wrong place.
 */
#include "tests/support/app_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/dos.h"

namespace testing_support {

namespace {

// Everything in a file, read from its start.
std::string slurp(int fd) {
  std::string text;
  // The writer used a duplicate of this descriptor and so shared its offset, which now stands at
  // the end of the output.
  if (::lseek(fd, 0, SEEK_SET) < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// An anonymous temporary file, -1 on failure.
int temp_fd() {
  char tmpl[] = "/tmp/vlconsole.XXXXXX";
  int fd = ::mkstemp(tmpl);
  // The name goes at once; the file itself lasts until its last descriptor is closed.
  if (fd >= 0) ::unlink(tmpl);
  return fd;
}

// In a forked child: close every descriptor from 3 up but `keep_a` and
// `keep_b`, so that no open file description (and no lock on it) of the
// test process lives on in the child.
void close_inherited(int keep_a = -1, int keep_b = -1) {
  // One call where the system has it, rather than one per possible descriptor.
  if (keep_a < 0 && keep_b < 0 && ::close_range(3, ~0u, 0) == 0) return;
  // Reached when a descriptor has to be kept or close_range fails. The cap bounds the loop when
  // the limit is unknown or huge.
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd)
    if (fd != keep_a && fd != keep_b) ::close(fd);
}

void pause_ms(long ms) {
  // 1500 ms splits into 1 s and 500000000 ns, as tv_nsec must stay below one second.
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000L
  };
  nanosleep(&ts, nullptr);
}

}  // namespace

RunResult run_program(const std::string& program, const std::string& dir,
                      const std::vector<std::string>& args, const EnvVars& env, int timeout_ms) {
  RunResult result;
  int out_fd = temp_fd();
  int err_fd = temp_fd();
  if (out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    return result;
  }
  // The pointers refer to the strings of program and args, which must stay unchanged until the
  // execv.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in_fd = ::open("/dev/null", O_RDONLY);
    // 126 means the child's setup failed, 127 that execv did. _exit skips the exit handlers
    // inherited from the test process.
    if (in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
      ::_exit(126);
    // Only after the dup2 calls, since this closes out_fd and err_fd themselves; their copies at 1
    // and 2 remain.
    close_inherited();
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // The programs of a test build wait on a faked clock: no test sleeps.
    ::setenv("VL_TEST_FAKE_CLOCK", "1", 1);
    // Applied after the clock variable, so an entry of that name in env wins.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid > 0) {
    int status = 0;
    long waited = 0;
    pid_t done;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0) {
      // waited counts pauses, not clock time, so the real limit can be longer. The blocking wait
      // after the kill reaps the child and fills status, giving 128 + 9 = 137.
      if (waited >= timeout_ms) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      pause_ms(1);
      waited += 1;
    }
    if (WIFEXITED(status))
      result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      result.status = 128 + WTERMSIG(status);
    result.out = slurp(out_fd);
    result.err = slurp(err_fd);
  }
  ::close(out_fd);
  ::close(err_fd);
  return result;
}

Console capture_console(const std::function<void()>& fn) {
  Console console;
  // Sends text buffered earlier to the real console, not into the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  int out_fd = temp_fd();
  int err_fd = temp_fd();
  int saved_out = ::dup(1);
  int saved_err = ::dup(2);
  if (out_fd < 0 || err_fd < 0 || saved_out < 0 || saved_err < 0) {
    std::abort();  // the test cannot go on without its console
  }
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  fn();
  // Flushed while 1 and 2 still point at the files, or the tail of fn's output would miss the
  // capture.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  console.out = slurp(out_fd);
  console.err = slurp(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return console;
}

// Capturing dos_path by reference is enough: the child calls the lambda in its own copy of this
// constructor's memory.
HeldFile::HeldFile(const std::string& dir, const std::string& dos_path, int access, unsigned share,
                   int hold_ms)
    : HeldFile(
          dir,
          [&dos_path, access, share] { return dos::open_shared(dos_path.c_str(), access, share); },
          hold_ms) {}

HeldFile::HeldFile(const std::string& dir, const std::function<dos::Handle()>& open, int hold_ms) {
  // down tells the child to let go, by being closed; up carries the child's result back.
  int down[2], up[2];
  if (::pipe(down) != 0) return;
  if (::pipe(up) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return;
  }
  std::fflush(nullptr);
  pid_ = ::fork();
  // The child drops its copy of down[1]; while it held one, its own read on down[0] could never
  // meet end of file.
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    close_inherited(down[0], up[1]);
    dos::Handle h = ::chdir(dir.c_str()) == 0 ? open() : dos::kNoHandle;
    // 0 for success, else the DOS error, or -1 when none is recorded. As a byte, -1 travels as
    // 0xff and the parent turns it back.
    int code = h == dos::kNoHandle ? (dos::last_error() ? dos::last_error() : -1) : 0;
    unsigned char byte = static_cast<unsigned char>(code);
    if (::write(up[1], &byte, 1) != 1) ::_exit(1);
    if (hold_ms >= 0) {
      pause_ms(hold_ms);
    } else {
      // Nothing is ever sent: the read returns 0 when the parent closes its end, which also
      // happens if the test process dies.
      char dummy;
      while (::read(down[0], &dummy, 1) > 0) {
      }
    }
    dos::close_file(h);
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  if (pid_ < 0) {
    ::close(down[1]);
    ::close(up[0]);
    return;
  }
  to_child_ = down[1];
  unsigned char byte = 0xff;
  // Blocks until the child has tried its open. If the child ends without reporting, the read
  // returns 0 and error_ stays -1.
  if (::read(up[0], &byte, 1) == 1) error_ = byte == 0xff ? -1 : byte;
  ::close(up[0]);
}

HeldFile::~HeldFile() { release(); }

// The pipe is closed before the wait, or a child holding without a time limit would never end.
// Resetting both members makes a second call, such as the destructor's, do nothing. A child with a
// time limit is waited for until its time is up.
void HeldFile::release() {
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::vector<std::string> split_args(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    // Trailing blanks leave i and j both at the end, and no empty word is added.
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

}  // namespace testing_support
