// The console: standard output and error in the order written.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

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

// Texts joined from parts are what the format of plain text and "%.*s"
// fields gives, as one text each (the log sees one call per line), short or
// longer than any buffer, with empty parts and bytes of every value.
TEST(DosConsoleTest, PartsJoinAsTheirFormatWouldGiveThem) {
  struct Log : dos::ConsoleTee {
    std::vector<std::string> texts;
    void text(const char* t, std::size_t n, bool) override { texts.emplace_back(t, n); }
  } log;
  std::string high;
  for (int c = 1; c < 256; ++c) high.push_back(char(c));
  const std::string long_name(700, 'N');
  struct Case {
    std::string name, group;
  } cases[] = {{"JOHN SMITH", "GROUP"}, {"", ""}, {high, "G"}, {long_name, high}, {"A", long_name}};
  dos::set_console_tee(&log);
  std::fflush(nullptr);
  const int saved_out = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  for (const Case& c : cases) {
    dos::outf("%.*s removed as Member of Group %.*s\n", int(c.name.size()), c.name.data(),
              int(c.group.size()), c.group.data());
    dos::out_parts({c.name, " removed as Member of Group ", c.group, "\n"});
  }
  ::dup2(saved_out, 1);
  ::close(saved_out);
  ::close(null);
  dos::set_console_tee(nullptr);
  ASSERT_EQ(log.texts.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(log.texts[2 * i + 1], log.texts[2 * i]) << i;
    EXPECT_EQ(log.texts[2 * i + 1],
              cases[i].name + " removed as Member of Group " + cases[i].group + "\n")
        << i;
  }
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
