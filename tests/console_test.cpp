// The console: standard output and error in the order written.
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

}  // namespace
