// What an operator does by habit on a live board, with the real programs:
// unknown options, a held-files directory that is not there tonight, file
// modes under a shared group, two runs at once, output that cannot be
// written, and the dry run, the log and the forced rebuild.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/schema.h"
#include "platform/dos.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"
#include "tools/sample_content.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Strings = std::vector<std::string>;

// Every file below a directory: its bytes, mode and modification time.
struct FileState {
  std::string bytes;
  unsigned mode = 0;
  long long mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};
using Tree = std::map<std::string, FileState>;

Tree snapshot(const std::string& dir) {
  Tree t;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    FileState f;
    f.mode = unsigned(st.st_mode);
    f.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) f.bytes = read_file(e.path().string());
    t[fs::relative(e.path(), dir).string()] = f;
  }
  return t;
}

std::string tree_names(const Tree& t) {
  std::string s;
  for (const auto& [name, f] : t) s += name + " ";
  return s;
}

// A board with a removal of every kind: a host, members and recipients who
// are no longer users, members and recipients without an owner, an expired
// file, a file gone from disk and a file without recipients.
tools::Board every_removal() {
  tools::Board b = board_of_users({"JONES", "SMITH", "ADAMS"});
  b.groups = {{"G1", "GONE", {"SMITH", "FORMER"}}};
  b.orphan_members = {"LOST"};
  b.orphan_recipients = {"STRAY"};
  b.files = {held("OLD.ZIP", "JONES", day(-1), {"SMITH", "ADAMS"}, "old"),
             held("LOST.ZIP", "JONES", day(5), {"ADAMS"}, "lost"),
             held("KEEP.ZIP", "JONES", day(5), {"SMITH", "FORMER"}, "keep"),
             held("NOBODY.ZIP", "SMITH", day(5), {})};
  b.files[1].on_disk = false;
  return b;
}

// Runs a command line through the shell: for redirections the test runner
// does not offer (stdout on /dev/full).  The exit status.
int shell(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs a program in dir with its standard output on a pipe that nobody
// reads any more (the reader closed before the start), its error stream
// into err_path.  The exit status; 128 + signal when a signal ended it.
int run_without_reader(const std::string& program, const std::string& dir, const Strings& args,
                       const EnvVars& env, const std::string& err_path) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[0]);
  std::string script = "cd '" + dir + "' && exec";
  for (const auto& [k, v] : env) script += " env " + k + "='" + v + "'";
  script += " '" + program + "'";
  for (const std::string& a : args) script += " '" + a + "'";
  script += " 2>'" + err_path + "'";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class UnattendedRun : public ::testing::Test {
 protected:
  void build(const tools::Board& b) { ASSERT_TRUE(build_board(dir_.path(), b)); }
  RunResult vlresync(const Strings& args, const EnvVars& extra = {}) {
    EnvVars env = board_env(dir_.path());
    env.insert(env.end(), extra.begin(), extra.end());
    return run_vlresync(dir_.path(), args, env);
  }
  TempDir dir_;
};

// A usage error: one line that names it and one that points at --help.
void expect_usage_error(const RunResult& r, const std::string& what) {
  EXPECT_EQ(r.status, 2) << what;
  EXPECT_EQ(r.out, "") << what;
  const std::string hint = "Try 'vlresync --help' for more information.\n";
  ASSERT_GE(r.err.size(), hint.size()) << what;
  EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint) << what << r.err;
  EXPECT_EQ(r.err.rfind("vlresync: ", 0), 0u) << what << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - hint.size() - 1) << what << r.err;
}

TEST_F(UnattendedRun, UnknownOptionPrintsOneLineAndTheHintAndChangesNothing) {
  build(every_removal());
  const Tree before = snapshot(dir_.path());
  for (const char* arg : {"--bogus", "-x", "-", "--dry-runs", "-nV", "--log"}) {
    RunResult r = vlresync({arg});
    expect_usage_error(r, arg);
    EXPECT_EQ(snapshot(dir_.path()), before) << arg << ": " << tree_names(snapshot(dir_.path()));
  }
  // Also beside a node argument, and with options that are known.
  RunResult r = vlresync({"-n", "1", "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(snapshot(dir_.path()), before);
  // After "--" an argument beginning with "-" is the node again.
  r = vlresync({"--", "-"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(dir_.file("VMESSAGE.-")));
}

// The word help shows the usage as --help does, and an option word where
// --log wants its file is refused: neither starts a run.
TEST_F(UnattendedRun, HelpWordAndLogWithoutAFileChangeNothing) {
  build(every_removal());
  const Tree before = snapshot(dir_.path());
  struct Case {
    Strings args;
    int status;
    bool usage_on_stdout;
  };
  const Case cases[] = {
      {{"help"}, 0, true},
      {{"HELP"}, 0, true},
      {{"Help", "1"}, 0, true},
      {{"--log", "--dry-run", "1"}, 2, false},
      {{"--log", "-n", "1"}, 2, false},
  };
  for (const Case& k : cases) {
    const std::string what = k.args[0] + " " + k.args.back();
    RunResult r = vlresync(k.args);
    EXPECT_EQ(r.status, k.status) << what;
    if (k.usage_on_stdout) {
      EXPECT_NE(r.out.find("Usage: vlresync NODE"), std::string::npos) << what << r.out;
      EXPECT_EQ(r.err, "") << what;
    } else {
      expect_usage_error(r, what);
    }
    EXPECT_EQ(snapshot(dir_.path()), before) << what << ": " << tree_names(snapshot(dir_.path()));
  }
}

TEST_F(UnattendedRun, UnreachableHeldDirectoryDeletesNoFileAsMissing) {
  struct Case {
    const char* what;
    const char* held_value;
    EnvVars env;
    bool held_is_file;
    const char* must_say;
  };
  TempDir nowhere;
  const Case cases[] = {
      {"missing directory", "B:\\NOWHERE", {}, false, "path not found, or not a directory"},
      {"unmapped drive", "H:\\HELD", {}, false, "drive H: has no mapping (VLRESYNC_DRIVE_H"},
      {"a file, not a directory", "B:\\PLAIN", {}, true, "path not found, or not a directory"},
      {"mapped to a missing directory",
       "H:\\HELD",
       {{"VLRESYNC_DRIVE_H", nowhere.file("x")}},
       false,
       "VLRESYNC_DRIVE_H="},
  };
  for (const Case& k : cases) {
    TempDir dir;
    tools::Board b = board_of_users({"JONES", "SMITH"});
    b.held_value = k.held_value;
    b.files = {held("FRESH.ZIP", "JONES", day(5), {"SMITH"}),
               held("OLD.ZIP", "JONES", day(-1), {"SMITH"}),
               held("ALONE.ZIP", "JONES", day(5), {})};
    ASSERT_TRUE(build_board(dir.path(), b));
    if (k.held_is_file) {
      ASSERT_TRUE(write_file(dir.file("PLAIN"), "a file"));
    }
    EnvVars env = board_env(dir.path());
    env.insert(env.end(), k.env.begin(), k.env.end());
    RunResult r = run_vlresync(dir.path(), {"1"}, env);
    EXPECT_EQ(r.status, 4) << k.what;
    EXPECT_EQ(r.out.find("not found on disk"), std::string::npos) << k.what << r.out;
    EXPECT_NE(
        r.out.find(std::string("\nHeld files directory ") + k.held_value + " cannot be reached ("),
        std::string::npos)
        << k.what << r.out;
    EXPECT_NE(r.out.find(k.must_say), std::string::npos) << k.what << r.out;
    EXPECT_NE(r.out.find("File OLD.ZIP deleted due to expiration date."), std::string::npos)
        << k.what;
    EXPECT_NE(r.out.find("File ALONE.ZIP deleted due to no more recipients."), std::string::npos)
        << k.what;
    Strings names;
    for (const FileRow& f : read_files(dir.path())) names.push_back(f.name);
    EXPECT_EQ(names, Strings{"FRESH.ZIP"}) << k.what;
    for (const Notice& n : parse_notices(read_file(dir.file("VMESSAGE.1"))))
      EXPECT_TRUE(n.code == "6" || n.code == "7") << k.what << " notice " << n.code;
  }
}

TEST_F(UnattendedRun, UsersFileThatDoesNotOpenNamesTheHostPathAndTheDriveSetting) {
  tools::Board b = board_of_users({"JONES"});
  b.users_value = "B:\\BBS\\NOUSERS";
  build(b);
  RunResult r = vlresync({"1"});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.out.find("Cannot open BBS Users File: B:\\BBS\\NOUSERS\n"), std::string::npos);
  EXPECT_EQ(r.err, "vlresync: BBS USERS file B:\\BBS\\NOUSERS (global record 4), host path " +
                       dir_.file("BBS/NOUSERS") +
                       ": file not found; drive B: maps through VLRESYNC_DRIVE_B=" + dir_.path() +
                       "\n");
}

// Under a umask of 002 the DOS nodes of the board's group must keep
// reading and writing what a run makes: new files 0664, and the users
// table after a rebuild with the mode and group of the files it replaced.
TEST_F(UnattendedRun, NewFilesFollowTheUmaskAndRebuiltFilesKeepModeAndGroup) {
  tools::Board b = every_removal();
  build(b);
  const std::string data = dir_.file(app::kUsersDataFile);
  const std::string key = dir_.file(app::kUsersKeyFile);
  ASSERT_EQ(::chmod(data.c_str(), 0660), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  // A group other than ours where we may give one (as root).
  const gid_t group = ::getuid() == 0 ? gid_t(4321) : ::getgid();
  ASSERT_EQ(::chown(data.c_str(), uid_t(-1), group), 0);
  ASSERT_EQ(::chown(key.c_str(), uid_t(-1), group), 0);

  const mode_t old_mask = ::umask(002);
  RunResult r = vlresync({"--rebuild-users", "1"});
  ::umask(old_mask);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Rebuilding Vellora Users Database from scratch"), std::string::npos);

  struct Want {
    std::string path;
    unsigned mode;
    bool same_group;
  };
  const Want wants[] = {{data, 0660, true},
                        {key, 0640, true},
                        {dir_.file("VMESSAGE.1"), 0664, false},
                        {dir_.file(schema::kRunLockName), 0664, false}};
  for (const Want& w : wants) {
    struct stat st {};
    ASSERT_EQ(::stat(w.path.c_str(), &st), 0) << w.path;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    if (w.same_group) {
      EXPECT_EQ(st.st_gid, group) << w.path;
    }
  }

  // A table made where there was none: mode 0666 less the umask.
  fs::remove(data);
  fs::remove(key);
  ::umask(002);
  r = vlresync({"1"});
  ::umask(old_mask);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& p : {data, key}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0664u) << p;
  }
}

TEST_F(UnattendedRun, SecondRunIsRefusedWhileTheFirstHoldsTheRunLock) {
  build(every_removal());
  // The lock file as a first run leaves it.
  ASSERT_TRUE(write_file(dir_.file(schema::kRunLockName), ""));
  const Tree before = snapshot(dir_.path());

  dos::RunLock held;
  ASSERT_TRUE(held.try_lock(dir_.file(schema::kRunLockName).c_str(), false));
  RunResult r = vlresync({"1"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vlresync: another vlresync run or vlcdb holds the run lock " +
                       dir_.file(schema::kRunLockName) + "; nothing was done\n");
  RunResult tool = run_program(VLCDB_BIN, dir_.path(), {"exec"});
  EXPECT_EQ(tool.status, 8);
  EXPECT_NE(tool.err.find("vlcdb exec: another vlresync run or vlcdb holds the run lock"),
            std::string::npos)
      << tool.err;
  EXPECT_EQ(snapshot(dir_.path()), before);

  held.release();
  r = vlresync({"1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("File OLD.ZIP deleted due to expiration date."), std::string::npos);
}

TEST_F(UnattendedRun, OutputThatCannotBeWrittenGivesStatusSixteen) {
  build(every_removal());
  const std::string env = "VLRESYNC_DRIVE_B='" + dir_.path() + "' ";
  const std::string in = "cd '" + dir_.path() + "' && ";
  const std::string err = dir_.file("err.txt");
  EXPECT_EQ(shell(in + env + "'" VLRESYNC_BIN "' 1 >/dev/full 2>'" + err + "'"), 16);
  EXPECT_NE(read_file(err).find("vlresync: cannot write standard output: no space left"),
            std::string::npos)
      << read_file(err);
  // The run itself went on: the expired file is gone.
  Strings names;
  for (const FileRow& f : read_files(dir_.path())) names.push_back(f.name);
  EXPECT_EQ(names, Strings{"KEEP.ZIP"});

  for (const char* cmd : {"check .", "dump .", "dump . B1_FILES", "--help", "help dump"}) {
    EXPECT_EQ(shell(in + "'" VLCDB_BIN "' " + cmd + " >/dev/full 2>'" + err + "'"), 16) << cmd;
    EXPECT_NE(read_file(err).find("vlcdb: cannot write standard output"), std::string::npos)
        << cmd << read_file(err);
  }

  // A pipe without a reader ends neither program half way: the run does
  // all its work and reports the output it could not write.
  TempDir piped;
  ASSERT_TRUE(build_board(piped.path(), every_removal()));
  EXPECT_EQ(run_without_reader(VLRESYNC_BIN, piped.path(), {"1"}, board_env(piped.path()), err),
            16);
  EXPECT_NE(read_file(err).find("vlresync: cannot write standard output"), std::string::npos)
      << read_file(err);
  names.clear();
  for (const FileRow& f : read_files(piped.path())) names.push_back(f.name);
  EXPECT_EQ(names, Strings{"KEEP.ZIP"});
  EXPECT_EQ(run_without_reader(VLCDB_BIN, piped.path(), {"dump", "."}, {}, err), 16);

  // A log that cannot be written: the run is done, the status says so.
  fs::create_directories(dir_.file("log.d"));
  RunResult r = vlresync({"--log", dir_.file("log.d"), "1"});
  EXPECT_EQ(r.status, 16);
  EXPECT_NE(r.err.find("vlresync: cannot open the log " + dir_.file("log.d")), std::string::npos)
      << r.err;
}

// The dry run prints the real run's console, then its account; the board
// is left as it was, to the byte and the time stamp.
TEST_F(UnattendedRun, DryRunPrintsTheRealConsoleAndChangesNothing) {
  struct Case {
    const char* what;
    tools::Board board;
  };
  const Case cases[] = {{"sample board", tools::sample_content(std::time(nullptr))},
                        {"every removal", every_removal()}};
  for (const Case& k : cases) {
    TempDir dry, real;
    ASSERT_TRUE(build_board(dry.path(), k.board));
    ASSERT_TRUE(build_board(real.path(), k.board));
    ASSERT_TRUE(write_file(dry.file("VMESSAGE.1"), "an older line\r\n"));
    ASSERT_TRUE(write_file(real.file("VMESSAGE.1"), "an older line\r\n"));
    const Tree before = snapshot(dry.path());

    RunResult d = run_vlresync(dry.path(), {"--dry-run", "1"}, board_env(dry.path()));
    RunResult r = run_vlresync(real.path(), {"1"}, board_env(real.path()));
    EXPECT_EQ(d.status, r.status) << k.what;
    EXPECT_EQ(d.err, r.err) << k.what;
    ASSERT_GE(d.out.size(), r.out.size()) << k.what;
    EXPECT_EQ(d.out.substr(0, r.out.size()), r.out) << k.what;
    EXPECT_EQ(snapshot(dry.path()), before) << k.what << ": " << tree_names(snapshot(dry.path()));

    // The account: each file the real run deleted, each notice it wrote.
    const std::string account = d.out.substr(r.out.size());
    EXPECT_EQ(account.rfind("\nDry run: nothing on the board was changed.\n", 0), 0u) << account;
    const Tree after = snapshot(real.path());
    for (const auto& [name, f] : before) {
      if (name.rfind("HELD/", 0) != 0) continue;
      const bool gone = after.count(name) == 0;
      // The DOS path and the host path beside it.
      const std::string line = "  B:\\HELD\\" + name.substr(5) + " (" + dry.file(name) + ")";
      EXPECT_EQ(account.find(line) != std::string::npos, gone) << k.what << " " << name;
    }
    const std::vector<Notice> written = parse_notices(read_file(real.file("VMESSAGE.1")));
    ASSERT_GE(written.size(), 1u);
    for (std::size_t i = 1; i < written.size(); ++i) {
      const Notice& n = written[i];
      const std::string shown =
          "  " + n.code + " | " + n.first + " | " + n.second + " | " + n.date + " | ";
      EXPECT_NE(account.find(shown), std::string::npos) << k.what << " " << shown << account;
    }
    char count[64];
    std::snprintf(count, sizeof count, "  notices that would be written: %zu\n",
                  written.size() - 1);
    EXPECT_NE(account.find(count), std::string::npos) << account;
    EXPECT_NE(account.find("\nSummary of the dry run (what the run would do):\n"),
              std::string::npos)
        << account;
  }
}

TEST_F(UnattendedRun, LogGetsEveryConsoleLineStampedAndASummaryAndIsAppended) {
  build(every_removal());
  const std::string log = dir_.file("night.log");
  ASSERT_TRUE(write_file(log, "rotated earlier\n"));
  RunResult first = vlresync({"--log", log, "1"});
  ASSERT_EQ(first.status, 0) << first.err;
  RunResult second = vlresync({"1", "--log=" + log});
  ASSERT_EQ(second.status, 0) << second.err;

  const std::string text = read_file(log);
  ASSERT_EQ(text.rfind("rotated earlier\n", 0), 0u);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} )");
  Strings lines;
  std::size_t at = std::string("rotated earlier\n").size();
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(at, end - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, stamp)) << line;
    lines.push_back(line.substr(m.length()));
    at = end + 1;
  }
  // Each run: the start line, its console line by line, the summary, the
  // end line.
  Strings console;
  std::size_t from = 0;
  for (const RunResult* run : {&first, &second}) {
    const std::string start = "vlresync 1.1 start: node 1, directory " + dir_.path();
    ASSERT_LT(from, lines.size());
    EXPECT_EQ(lines[from++], start);
    std::size_t pos = 0;
    while (pos < run->out.size()) {
      std::size_t end = run->out.find('\n', pos);
      ASSERT_LT(from, lines.size());
      EXPECT_EQ(lines[from++], run->out.substr(pos, end - pos));
      pos = end + 1;
    }
    ASSERT_LT(from, lines.size());
    EXPECT_EQ(lines[from], "Summary of the run:");
    while (from < lines.size() && lines[from].rfind("vlresync end: ", 0) != 0) ++from;
    ASSERT_LT(from, lines.size());
    EXPECT_EQ(lines[from++], "vlresync end: exit status 0");
  }
  EXPECT_EQ(from, lines.size());
  EXPECT_NE(text.find("  held files deleted: 3 (1 expired, 1 not found on disk, 1 without "
                      "recipients)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  file recipients removed: 1 (and 1 without a file)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  group hosts removed: 1\n"), std::string::npos) << text;
}

}  // namespace
