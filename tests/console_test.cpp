// The console: standard output and error in the order written.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "tests/support/platform_fixture.h"

namespace {

using testing_support::read_host;

// ---------------------------------------------------------------------------
// Console

TEST(DosConsoleTest, OutputAndErrorInterleaveInOrder) {
  char path[] = "/tmp/vlconsole.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(nullptr);
  int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  dos::out("a");
  dos::err("b");
  dos::outf("%d", 3);
  dos::errf("%s", "d");
  dos::out(std::string("e\n"));
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(fd);
  EXPECT_EQ(read_host(path), "ab3de\n");
  ::unlink(path);
}

// A program that holds its output writes it in large writes, yet the two
// streams keep their order, a wait writes what is held, and the end of the
// program writes the rest.
TEST(DosConsoleTest, HeldOutputKeepsItsOrderAndReachesTheFileAtTheEnd) {
  char path[] = "/tmp/vlconsole.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    auto size = [&] { return ::lseek(fd, 0, SEEK_END); };
    dos::hold_console_output();
    dos::out("a");
    const bool held = size() == 0;
    dos::err("b");
    const bool before_error = size() == 2;
    dos::outf("%c", 'c');
    dos::wait_hundredths(0);
    const bool before_wait = size() == 3;
    dos::out(std::string("d\n"));
    std::exit(held && before_error && before_wait ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_host(path), "abcd\n");
  ::unlink(path);
}

}  // namespace
