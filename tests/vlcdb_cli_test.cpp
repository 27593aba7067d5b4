// The database tool's command line: help and version on stdout, a usage
// per command, an existing dictionary kept without --force, paths that are
// not directories reported as such, and the shell answering a program that
// sends it one line at a time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/in_process_run.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testing_support;

TEST(VlcdbCli, HelpAndVersionGoToStandardOutput) {
  struct Case {
    const char* args;
    const char* must_hold;
  };
  const Case cases[] = {
      {"--help", "usage: vlcdb COMMAND"},
      {"help", "  dump [DIR] [RECORD]"},
      {"--version", "vlcdb version 1.1\n"},
      {"help init", "usage: vlcdb init\n  init [--force]"},
      {"init --help", "usage: vlcdb init\n"},
      {"check --help", "usage: vlcdb check\n"},
      {"dump -h", "usage: vlcdb dump\n"},
      {"exec --help", "usage: vlcdb exec\n"},
      {"sample --help", "usage: vlcdb sample\n"},
  };
  for (const Case& k : cases) {
    TempDir empty;
    RunResult r = run_vlcdb_in(empty.path(), k.args);
    EXPECT_EQ(r.status, 0) << k.args;
    EXPECT_EQ(r.err, "") << k.args;
    EXPECT_NE(r.out.find(k.must_hold), std::string::npos) << k.args << "\n" << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(empty.path())) << k.args;
  }
  RunResult r = run_vlcdb("help nosuch");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("vlcdb: no command 'nosuch'"), std::string::npos) << r.err;
}

TEST(VlcdbCli, InitKeepsAnExistingDictionaryWithoutForce) {
  TempDir dir;
  const std::string dict = dir.file("VL01CDB.DBD");
  ASSERT_TRUE(write_file(dict, "a dictionary of its own"));
  RunResult r = run_vlcdb("init " + dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dict + " exists; give --force"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dict), "a dictionary of its own");
  r = run_vlcdb("init --force " + dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(dict), "a dictionary of its own");
  r = run_vlcdb("check " + dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(VlcdbCli, PathThatIsNotADirectoryIsReportedWithTheSystemReason) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("plain"), "x"));
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("empty")));
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("held")));
  ASSERT_TRUE(write_file(dir.file("held/VL01CDB.DBD"), "a dictionary of its own"));
  // Every line names the absolute host path, also of a path given relative
  // to the working directory (`in`, when not empty).
  const std::string no_dict = dir.file("empty/VL01CDB.DBD") +
                              ": cannot load the dictionary: file not found (DOS error 2)\n";
  const std::string kept = dir.file("held/VL01CDB.DBD") +
                           " exists; give --force to replace it with the standard dictionary\n";
  struct Case {
    std::string args;
    std::string in;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"dump " + dir.file("plain"), "", 2,
       "vlcdb dump: " + dir.file("plain") + ": Not a directory\n"},
      {"dump " + dir.file("none"), "", 2,
       "vlcdb dump: " + dir.file("none") + ": No such file or directory\n"},
      {"dump " + dir.file("none") + " B1_FILES", "", 2,
       "vlcdb dump: " + dir.file("none") + ": No such file or directory\n"},
      {"check " + dir.file("plain"), "", 2,
       "vlcdb check: " + dir.file("plain") + ": Not a directory\n"},
      {"check ./none/", dir.path(), 2,
       "vlcdb check: " + dir.file("none") + ": No such file or directory\n"},
      {"init " + dir.file("none"), "", 1,
       "vlcdb init: " + dir.file("none") + ": No such file or directory\n"},
      {"check " + dir.file("empty"), "", 2, "vlcdb check: " + no_dict},
      {"check empty", dir.path(), 2, "vlcdb check: " + no_dict},
      {"dump " + dir.file("empty"), "", 2, "vlcdb dump: " + no_dict},
      {"dump --script empty", dir.path(), 2, "vlcdb dump: " + no_dict},
      {"repair " + dir.file("empty"), "", 2, "vlcdb repair: " + no_dict},
      {"repair", dir.file("empty"), 2, "vlcdb repair: " + no_dict},
      {"init " + dir.file("held"), "", 1, "vlcdb init: " + kept},
      {"init", dir.file("held"), 1, "vlcdb init: " + kept},
  };
  for (const Case& k : cases) {
    RunResult r = k.in.empty() ? run_vlcdb(k.args) : run_vlcdb_in(k.in, k.args);
    EXPECT_EQ(r.status, k.status) << k.args;
    EXPECT_EQ(r.err, k.line) << k.args;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("empty")));
  EXPECT_EQ(read_file(dir.file("held/VL01CDB.DBD")), "a dictionary of its own");
  // A record type name stays a record name.
  tools::Board b = board_of_users({"SMITH"});
  ASSERT_TRUE(build_board(dir.path(), b));
  RunResult r = run_vlcdb_in(dir.path(), "dump A_USERS");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("SMITH"), std::string::npos) << r.out;
}

// A program that drives `vlcdb exec` a line at a time gets each answer
// before it sends the next line (the shell writes its answers out whenever
// no further line has arrived), and everything once its input ends.
TEST(VlcdbCli, ExecAnswersEachLineBeforeTheNextIsSent) {
  TempDir dir;
  int to[2], from[2];
  ASSERT_EQ(::pipe(to), 0);
  ASSERT_EQ(::pipe(from), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(to[0], 0);
    ::dup2(from[1], 1);
    ::close(to[1]);
    ::close(from[0]);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::execl(VLCDB_BIN, VLCDB_BIN, "exec", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  // One answer line, or what came before the child went quiet for long
  // (a guard against a hang, far beyond any answer's time).
  auto answer = [&] {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
      pollfd p{from[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(from[0], &c, 1) != 1) break;
      line += c;
    }
    return line;
  };
  for (const char* command : {"flush\n", "close\n"}) {
    ASSERT_EQ(::write(to[1], command, std::strlen(command)), ssize_t(std::strlen(command)));
    EXPECT_EQ(answer(), "-3\n") << command;
  }
  const std::string three = "flush\nflush\nflush\n";
  ASSERT_EQ(::write(to[1], three.data(), three.size()), ssize_t(three.size()));
  ::close(to[1]);
  EXPECT_EQ(answer() + answer() + answer(), "-3\n-3\n-3\n");
  ::close(from[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The journal of a run killed inside a transaction: check and dump roll
// the database back to its last commit first and say so in a note (dump
// --script on its error output, its script staying whole), and then work on
// that database; once rolled back, nothing is left to note.
TEST(VlcdbCli, CheckAndDumpNoteTheRollbackOfAnInterruptedRun) {
  const std::string note = "note: an interrupted transaction was rolled back to the last commit\n";
  TempDir interrupted;
  {
    tools::Board b = board_of_users({"ADAMS", "SMITH"});
    b.files = {held("A.ZIP", "SMITH", day(9), {"ADAMS", "GONE"})};
    ASSERT_TRUE(build_board(interrupted.path(), b));
    ::setenv("VLRESYNC_DRIVE_B", interrupted.path().c_str(), 1);
    const bool left = leave_interrupted_run(interrupted.path(), {"1"});
    ::unsetenv("VLRESYNC_DRIVE_B");
    ASSERT_TRUE(left);
  }
  const struct {
    const char* args;
    bool note_on_stderr;
  } cases[] = {{"check .", false}, {"dump .", false}, {"dump --script .", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    std::filesystem::copy(interrupted.path(), dir.path(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    const RunResult first = run_vlcdb_in(dir.path(), c.args);
    const RunResult again = run_vlcdb_in(dir.path(), c.args);
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    if (c.note_on_stderr) {
      EXPECT_EQ(first.err, note + again.err);
      EXPECT_EQ(first.out, again.out);
    } else {
      EXPECT_EQ(first.out, note + again.out);
      EXPECT_EQ(first.err, again.err);
    }
    EXPECT_EQ(again.out.find("note:"), std::string::npos);
    EXPECT_EQ(again.err.find("note:"), std::string::npos);
  }
  EXPECT_EQ(check_board(interrupted.path()).out, note + "check: 0 problems in 6 record types\n");
}

}  // namespace
