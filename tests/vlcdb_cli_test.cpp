// The database tool's command line: help and version on stdout, a usage
// per command, an existing dictionary kept without --force, paths that are
// not directories reported as such, and the shell answering a program that
// sends it one line at a time.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/db.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "tests/doubles/fault_env.h"
#include "tools/commands.h"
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
      {"help --help", "usage: vlcdb help\n  help [COMMAND]"},
      {"help help", "usage: vlcdb help\n"},
      {"global --help", "usage: vlcdb global\n  global [DIR] [N [VALUE]]"},
      {"check --help", "\n  --dict NAME"},
      {"dump --help", "\n  --dict NAME"},
      {"repair --help", "\n  --dict NAME"},
      {"global --help", "\n  --dict NAME"},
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
  // The dictionary replaced is kept; the copies before it move one place
  // older, and no more than three are kept.
  EXPECT_EQ(read_file(dict + ".BAK"), "a dictionary of its own");
  EXPECT_NE(r.out.find("kept the old dictionary as " + dict + ".BAK\n"), std::string::npos);
  const std::string standard = read_file(dict);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(run_vlcdb("init --force " + dir.path()).status, 0);
  EXPECT_EQ(read_file(dict + ".BAK"), standard);
  EXPECT_EQ(read_file(dict + ".BAK.1"), standard);
  EXPECT_EQ(read_file(dict + ".BAK.2"), standard);
  EXPECT_FALSE(std::filesystem::exists(dict + ".BAK.3"));
  r = run_vlcdb("check " + dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A look that fails is no answer: whichever look of init fails, it either
// refuses and changes nothing, or (where the failed look could only make it
// more careful) does what a clean init does; the looks for the dictionary
// and for the older copies refuse.
TEST(VlcdbCli, InitWritesNothingOnALookThatFails) {
  TempDir clean;
  ASSERT_EQ(run_vlcdb("init " + clean.path()).status, 0);
  const std::string standard = read_file(clean.file("VL01CDB.DBD"));
  for (const bool force : {false, true}) {
    long refused = 0;
    for (long nth = 1; nth <= 8; ++nth) {
      SCOPED_TRACE(std::string(force ? "--force" : "no --force") + ", look " + std::to_string(nth));
      TempDir dir;
      const std::string dict = dir.file("VL01CDB.DBD");
      ASSERT_TRUE(write_file(dict, "a dictionary of its own"));
      ASSERT_TRUE(write_file(dict + ".BAK", "an older copy"));
      doubles::FaultEnv faults;
      faults.arm(doubles::Op::Find, nth, dos::kErrGeneralFailure);
      std::string force_arg = "--force";
      std::string dir_arg = dir.path();
      std::vector<char*> argv;
      if (force) argv.push_back(force_arg.data());
      argv.push_back(dir_arg.data());
      int status = -1;
      const Console c = capture_console([&] {
        dos::ScopedEnv use(faults);
        status = tools::cmd_init(static_cast<int>(argv.size()), argv.data());
      });
      if (faults.calls(doubles::Op::Find) < nth) break;  // no such look
      if (status != 0 || !force) {
        if (status != 0) ++refused;
        EXPECT_EQ(read_file(dict), "a dictionary of its own") << c.out << c.err;
        EXPECT_EQ(read_file(dict + ".BAK"), "an older copy");
        EXPECT_FALSE(std::filesystem::exists(dict + ".BAK.1"));
      } else {
        EXPECT_EQ(read_file(dict), standard) << c.out << c.err;
        EXPECT_EQ(read_file(dict + ".BAK"), "a dictionary of its own");
        EXPECT_EQ(read_file(dict + ".BAK.1"), "an older copy");
      }
    }
    EXPECT_GT(refused, 0);
  }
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

// vlcdb global shows the global records as text and sets one, made when
// missing; the program then finds the held-files directory set.
TEST(VlcdbCli, GlobalShowsAndSetsTheGlobalRecordsWithoutHex) {
  TempDir dir;
  tools::Board b = board_of_users({"SMITH"});
  ASSERT_TRUE(build_board(dir.path(), b));
  RunResult r = run_vlcdb("global " + dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2 B:\\HELD\n4 B:\\BBS\\USERS\n");
  r = run_vlcdb_in(dir.path(), "global 4");
  EXPECT_EQ(r.out, "B:\\BBS\\USERS\n");
  r = run_vlcdb_in(dir.path(), "global 2 B:\\NEWHELD");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "global record 2: B:\\NEWHELD (was B:\\HELD)\n");
  r = run_vlcdb_in(dir.path(), "global . 7 C:\\X");
  EXPECT_EQ(r.out, "global record 7: C:\\X (new)\n");
  EXPECT_EQ(run_vlcdb_in(dir.path(), "global").out, "2 B:\\NEWHELD\n4 B:\\BBS\\USERS\n7 C:\\X\n");
  EXPECT_EQ(check_board(dir.path()).status, 0);
  // The program reads the new directory: one that does not exist.
  const RunResult run = run_vlresync(dir.path(), {"1"}, board_env(dir.path()));
  EXPECT_EQ(run.status, 4) << run.out;
  EXPECT_NE(run.out.find("NEWHELD"), std::string::npos) << run.out;

  struct Refused {
    const char* args;
    int status;
    const char* err;
  };
  const Refused refused[] = {
      {"global 9", 1, "vlcdb global: no global record 9\n"},
      {"global 256", 2, "usage: vlcdb global"},
      {"global 2 a b", 2, "usage: vlcdb global"},
      {"global --bogus", 2, "usage: vlcdb global"},
  };
  for (const Refused& k : refused) {
    r = run_vlcdb_in(dir.path(), k.args);
    EXPECT_EQ(r.status, k.status) << k.args;
    EXPECT_EQ(r.err.rfind(k.err, 0), 0u) << k.args << "\n" << r.err;
  }
  std::string long_value(81, 'X');
  r = run_vlcdb_in(dir.path(), "global 2 " + long_value);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "vlcdb global: a value of 1 to 80 characters is needed\n");
  EXPECT_EQ(run_vlcdb_in(dir.path(), "global 2").out, "B:\\NEWHELD\n");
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
  // Every call was refused (the database not open): the status says so.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// A board of many users, its script from dump --script, and a fresh
// directory holding the standard dictionary to load it into.
struct Migration {
  TempDir from, to;
  std::string script;
  Migration() {
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i) names.push_back("USER" + std::to_string(1000 + i));
    tools::Board b = board_of_users(names);
    b.files = {held("A.ZIP", "USER1000", day(9), {"USER1001", "USER1002"})};
    EXPECT_TRUE(build_board(from.path(), b));
    const RunResult dumped = run_vlcdb_in(from.path(), "dump --script .");
    EXPECT_EQ(dumped.status, 0) << dumped.err;
    script = dumped.out;
    EXPECT_TRUE(write_file(to.file("board.vlcdb"), script));
    EXPECT_EQ(run_vlcdb("init " + to.path()).status, 0);
  }
};

// Loading a dump onto a disk too small for it (a file size limit in the
// shell that starts the tool: every write past it fails): the tool exits 1,
// names the first line that failed and its reason, and counts the rest.
// With room, the same script loads and dumps to itself.
TEST(VlcdbCli, ExecMigrationOntoAFullDiskFailsNamingTheFirstFailingLine) {
  {
    Migration m;
    // The answers go to a pipe, which the limit does not reach.
    const std::string piped =
        "trap '' XFSZ; ulimit -f 24; exec '" + std::string(VLCDB_BIN) + "' exec < board.vlcdb";
    const RunResult r = run_program("/bin/sh", m.to.path(), {"-c", piped});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("vlcdb exec: line "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" returned -1: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("-1\n"), std::string::npos);
    // The line named is one of the script's lines, and it answered -1.
    const std::size_t at = r.err.find("vlcdb exec: line ") + std::strlen("vlcdb exec: line ");
    const int line = std::atoi(r.err.c_str() + at);
    ASSERT_GT(line, 2);
    std::vector<std::string> lines;
    for (std::size_t p = 0, e; p < m.script.size(); p = e + 1) {
      e = m.script.find('\n', p);
      lines.push_back(m.script.substr(p, e - p));
    }
    ASSERT_LE(std::size_t(line), lines.size());
    const std::string word =
        lines[std::size_t(line) - 1].substr(0, lines[std::size_t(line) - 1].find(' '));
    EXPECT_NE(r.err.find("line " + std::to_string(line) + ": " + word + " returned -1"),
              std::string::npos)
        << r.err;
  }
  Migration m;
  const RunResult r = run_program(
      "/bin/sh", m.to.path(), {"-c", "exec '" + std::string(VLCDB_BIN) + "' exec < board.vlcdb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const RunResult again = run_vlcdb_in(m.to.path(), "dump --script .");
  EXPECT_EQ(again.out, m.script);
}

// --stop-at-failure runs no line after the first that failed or was
// malformed; without it every line runs.  help answers with the language.
TEST(VlcdbCli, ExecStopsAtTheFirstFailureWhenAskedAndExplainsItself) {
  TempDir dir;
  ASSERT_EQ(run_vlcdb("init " + dir.path()).status, 0);
  ASSERT_TRUE(write_file(dir.file("s.in"),
                         "open - VL01CDB.DBD 40\nstore A_USERS 41\nopen - VL01CDB.DBD 40\n"
                         "store A_USERS 42\nclose\n"));
  const std::string tool = "'" + std::string(VLCDB_BIN) + "'";
  RunResult r = run_program("/bin/sh", dir.path(), {"-c", tool + " exec < s.in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "0\n0\n-3\n0\n0\n");
  EXPECT_EQ(r.err, "vlcdb exec: line 3: open returned -3: the database is open already\n");
  r = run_program("/bin/sh", dir.path(), {"-c", tool + " exec --stop-at-failure < s.in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "0\n0\n-3\n");
  EXPECT_EQ(r.err,
            "vlcdb exec: line 3: open returned -3: the database is open already\n"
            "vlcdb exec: stopped at line 3; the lines after it were not run\n");
  ASSERT_TRUE(write_file(dir.file("m.in"), "help\nfrobnicate\nclose\n"));
  r = run_program("/bin/sh", dir.path(), {"-c", tool + " exec --stop-at-failure < m.in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("store REC HEX"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n-3\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "vlcdb exec: line 2: unknown command 'frobnicate'\n"
            "vlcdb exec: stopped at line 2; the lines after it were not run\n");
  r = run_program("/bin/sh", dir.path(), {"-c", tool + " exec --stop < m.in"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: vlcdb exec [--stop-at-failure]"), std::string::npos);
}

// Everything of a directory tree that a reader must leave as it is: every
// name, and of each file its bytes, mode, owner, modification and change
// times (the change time moves with any write, chmod or chown).  Access
// times are left out: reading may move them.
std::string listing(const std::string& dir) {
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string line = e.path().string() + " " + std::to_string(st.st_mode) + " " +
                       std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " " +
                       std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (e.is_regular_file())
      line += " " + std::to_string(std::hash<std::string>{}(read_file(e.path())));
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

void copy_tree(const std::string& from, const std::string& to) {
  std::filesystem::copy(
      from, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

// Output without its "pending: " lines and the summary's word of them.
std::string without_pending(const std::string& text) {
  std::string out;
  for (std::size_t p = 0; p < text.size();) {
    std::size_t e = text.find('\n', p);
    e = e == std::string::npos ? text.size() : e + 1;
    if (text.compare(p, 9, "pending: ") != 0) out += text.substr(p, e - p);
    p = e;
  }
  const std::string word = "; work pending for the next vlresync run";
  if (const std::size_t at = out.find(word); at != std::string::npos) out.erase(at, word.size());
  return out;
}

// A board whose last run was killed inside a transaction.
const std::string& interrupted_board() {
  static TempDir board;
  static bool made = false;
  if (!made) {
    tools::Board b = board_of_users({"ADAMS", "SMITH"});
    b.files = {held("A.ZIP", "SMITH", day(9), {"ADAMS", "GONE"})};
    EXPECT_TRUE(build_board(board.path(), b));
    ::setenv("VLRESYNC_DRIVE_B", board.path().c_str(), 1);
    EXPECT_TRUE(leave_interrupted_run(board.path(), {"1"}));
    ::unsetenv("VLRESYNC_DRIVE_B");
    made = true;
  }
  return board.path();
}

// The journal of a run killed inside a transaction: check, dump and global
// see the database rolled back in memory, say so with what the next run
// will do (dump --script on its error output, its script staying whole),
// exit 3, and leave every file as it was, so that a second run says the
// same.  What they show is what the engine's own open then leaves.
TEST(VlcdbCli, CheckAndDumpSeeAnInterruptedRunRolledBackAndChangeNothing) {
  const std::string& interrupted = interrupted_board();
  TempDir rolled;
  copy_tree(interrupted, rolled.path());
  ASSERT_EQ(db_open((rolled.path() + "/").c_str(), "VL01CDB.DBD", DB_SHARE_DENY_NONE), DB_OK);
  ASSERT_TRUE(db_rolled_back());
  ASSERT_EQ(db_close(), DB_OK);

  const struct {
    const char* args;
    bool pending_on_stderr;
  } cases[] = {
      {"check .", false}, {"dump .", false}, {"dump --script .", true}, {"global .", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    copy_tree(interrupted, dir.path());
    const std::string before = listing(dir.path());
    const RunResult first = run_vlcdb_in(dir.path(), c.args);
    const RunResult again = run_vlcdb_in(dir.path(), c.args);
    EXPECT_EQ(listing(dir.path()), before);
    const bool global = std::string(c.args) == "global .";
    EXPECT_EQ(first.status, global ? 0 : 3) << first.out << first.err;
    EXPECT_EQ(first.out, again.out);
    EXPECT_EQ(first.err, again.err);
    const std::string& told = c.pending_on_stderr ? first.err : first.out;
    if (!global) {
      EXPECT_EQ(told.rfind("pending: VL01JRNL.JNL holds a transaction that an interrupted run "
                           "left; the next vlresync run (or vlcdb repair) rolls it back first",
                           0),
                0u)
          << told;
    }
    const RunResult after = run_vlcdb_in(rolled.path(), c.args);
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_EQ(without_pending(first.out), after.out);
    EXPECT_EQ(without_pending(first.err), after.err);
  }
  EXPECT_EQ(check_board(rolled.path()).out, "check: 0 problems in 6 record types\n");
}

// A run stopped after its commit point, with held files still to delete and
// notices still to append: check and dump report that work with the host
// paths, exit 3, and change nothing; the next vlresync run does it.
TEST(VlcdbCli, CheckReportsTheWorkOfARunStoppedAfterItsCommitAndChangesNothing) {
  TempDir dir;
  tools::Board b = board_of_users({"ADAMS", "SMITH"});
  b.files = {held("A.ZIP", "SMITH", day(-3), {"ADAMS"}), held("B.ZIP", "ADAMS", day(-3), {"SMITH"}),
             held("C.ZIP", "ADAMS", day(30), {"SMITH"})};
  ASSERT_TRUE(build_board(dir.path(), b));
  ::setenv("VLRESYNC_DRIVE_B", dir.path().c_str(), 1);
  const bool left = leave_run_stopped_after_commit(dir.path(), {"1"});
  ::unsetenv("VLRESYNC_DRIVE_B");
  ASSERT_TRUE(left);
  const std::string before = listing(dir.path());
  const EnvVars env = board_env(dir.path());
  RunResult r = run_program(VLCDB_BIN, dir.path(), {"check", "."}, env);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("pending: VL01JRNL.JNL holds a commit whose run stopped before it "
                        "finished; the next vlresync run (or vlcdb repair) finishes it first\n",
                        0),
            0u)
      << r.out;
  std::size_t deletions = 0;
  for (const char* name : {"A.ZIP", "B.ZIP"}) {
    // Named by the host path the run resolved (any folder or mapping finds it).
    const std::string host = std::filesystem::canonical(dir.file("HELD")).string() + "/" + name;
    const std::string line = "pending: it deletes the held file " + host + "\n";
    deletions += r.out.find(line) != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(deletions, 1u) << r.out;
  EXPECT_EQ(r.out.find("C.ZIP"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("check: 0 problems in 6 record types; work pending for the next vlresync "
                       "run\n"),
            std::string::npos)
      << r.out;
  RunResult d = run_program(VLCDB_BIN, dir.path(), {"dump", "."}, env);
  EXPECT_EQ(d.status, 3);
  EXPECT_EQ(listing(dir.path()), before);
  EXPECT_TRUE(std::filesystem::exists(dir.file("HELD/A.ZIP")) ||
              std::filesystem::exists(dir.file("HELD/B.ZIP")));

  // The next run finishes it; then nothing is pending.
  const RunResult run = run_vlresync(dir.path(), {"1"}, env);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("HELD/A.ZIP")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("HELD/B.ZIP")));
  r = run_program(VLCDB_BIN, dir.path(), {"check", "."}, env);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("pending"), std::string::npos) << r.out;
}

// vlcdb as a reader that may not write (uid 65534 when the tests run as
// root; the files made read-only besides): standard output and error read
// through pipes.
RunResult run_vlcdb_as_reader(const std::string& dir, const std::vector<std::string>& args) {
  int out[2], err[2];
  RunResult r;
  if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(126);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>(VLCDB_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VLCDB_BIN, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  auto drain = [](int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    ::close(fd);
    return text;
  };
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A read-only copy of a board (a backup on read-only media): check, dump
// and global read it as they read a writable one, the interrupted
// transaction rolled back in memory, and nothing is written.
TEST(VlcdbCli, CheckAndDumpReadAReadOnlyCopy) {
  TempDir writable, readonly;
  copy_tree(interrupted_board(), writable.path());
  copy_tree(interrupted_board(), readonly.path());
  namespace fs = std::filesystem;
  for (const auto& e : fs::recursive_directory_iterator(readonly.path()))
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0555) : fs::perms(0444));
  fs::permissions(readonly.path(), fs::perms(0555));
  const std::string before = listing(readonly.path());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"check", "."},
                                               {"dump", "."},
                                               {"dump", "--script", "."},
                                               {"dump", ".", "D1_GLOBAL"},
                                               {"global", "."}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const RunResult expected = run_program(VLCDB_BIN, writable.path(), args);
    const RunResult r = run_vlcdb_as_reader(readonly.path(), args);
    EXPECT_EQ(r.status, expected.status) << r.err;
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(r.err, expected.err);
  }
  EXPECT_EQ(listing(readonly.path()), before);
  for (const auto& e : fs::recursive_directory_iterator(readonly.path()))
    fs::permissions(e.path(), fs::perms(0755));
  fs::permissions(readonly.path(), fs::perms(0755));
}

// Held files against their records: a file on disk that no record names
// (which no run deletes) and a record whose file is missing are notes with
// their DOS and host paths, not problems; a directory that cannot be
// reached is said, with the drive's variable.
TEST(VlcdbCli, CheckNotesHeldFilesWithoutARecordAndRecordsWithoutTheirFile) {
  TempDir dir;
  tools::Board b = board_of_users({"ADAMS", "SMITH"});
  b.files = {held("KEPT.ZIP", "SMITH", day(9), {"ADAMS"}),
             held("GONE.ZIP", "SMITH", day(9), {"ADAMS"})};
  b.files[1].on_disk = false;
  ASSERT_TRUE(build_board(dir.path(), b));
  ASSERT_TRUE(write_file(dir.file("HELD/LEFT.ZIP"), "left by a failed deletion"));
  const std::string before = listing(dir.path());
  RunResult r = check_board(dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "note: B1_FILES #2 names the held file B:\\HELD\\GONE.ZIP (" +
                       dir.file("HELD/GONE.ZIP") +
                       "), which is missing; the next run deletes the record\n"
                       "note: the held file B:\\HELD\\LEFT.ZIP (" +
                       dir.file("HELD/LEFT.ZIP") +
                       ") is named by no B1_FILES record; no run deletes it\n"
                       "check: 0 problems in 6 record types\n");
  r = run_vlcdb_in(dir.path(), "check");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("note: held files not compared: the held-files directory B:\\HELD\\ ", 0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("; its drive is set by VLRESYNC_DRIVE_B\n"), std::string::npos) << r.out;
  EXPECT_EQ(listing(dir.path()), before);
}

}  // namespace
