// The accidents of a sysop's first month, with the real programs: a
// held-files share that is not mounted, an empty USERS file, a run in the
// wrong directory or on a board it may not open, a damaged table, Ctrl-C
// and SIGTERM, a run as root, the dry run on a board with an interrupted
// run's journal.  Each checks the status, the one line on the error
// stream that says why, and that the board is unchanged (bytes, modes,
// owners) wherever nothing should change.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/schema.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "tests/doubles/fake_clock_env.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/in_process_run.h"
#include "tests/support/temp_dir.h"
#include "tools/sample_board.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Strings = std::vector<std::string>;

// Every file below a directory: bytes, mode, owner and group.
struct FileState {
  std::string bytes;
  unsigned mode = 0, uid = 0, gid = 0;
  bool operator==(const FileState&) const = default;
};
using Tree = std::map<std::string, FileState>;

Tree snapshot(const std::string& dir) {
  Tree t;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    FileState f{"", unsigned(st.st_mode), unsigned(st.st_uid), unsigned(st.st_gid)};
    if (S_ISREG(st.st_mode)) f.bytes = read_file(e.path().string());
    t[fs::relative(e.path(), dir).string()] = f;
  }
  return t;
}

std::string differences(const Tree& a, const Tree& b) {
  std::string s;
  for (const auto& [name, f] : a)
    if (b.count(name) == 0 || !(b.at(name) == f)) s += name + " ";
  for (const auto& [name, f] : b)
    if (a.count(name) == 0) s += "+" + name + " ";
  return s;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A board whose users are all current, with a held file for each of two
// recipients that has not expired, one that has and one without
// recipients.
tools::Board night_board() {
  tools::Board b = board_of_users({"JONES", "SMITH", "ADAMS"});
  b.files = {held("FRESH.ZIP", "JONES", day(5), {"SMITH"}),
             held("LATER.ZIP", "SMITH", day(9), {"ADAMS", "JONES"}),
             held("OLD.ZIP", "JONES", day(-1), {"SMITH"}), held("ALONE.ZIP", "ADAMS", day(5), {})};
  return b;
}

struct Accident {
  const char* what;
  // Made on a freshly built night_board() in dir.
  std::function<void(const std::string& dir)> setup;
  Strings args;
  int status;
  const char* stderr_line;  // the line on the error stream that says why
  const char* stdout_part;  // a part of the console ("" none)
  bool board_unchanged;
};

class Accidents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(build_board(dir_.path(), night_board()));
    // The run lock a first run makes beside the dictionary, made now, so
    // that an unchanged board is unchanged to the file.
    ASSERT_TRUE(write_file(dir_.file(app::kRunLockName), ""));
  }
  RunResult vlresync(const Strings& args, const EnvVars& extra = {}) {
    EnvVars env = board_env(dir_.path());
    env.insert(env.end(), extra.begin(), extra.end());
    return run_vlresync(dir_.path(), args, env);
  }
  TempDir dir_;
};

void empty_held_dir(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir + "/HELD")) fs::remove(e.path());
}

TEST_F(Accidents, EachEndsWithItsStatusAndOneLineOnTheErrorStream) {
  const Accident accidents[] = {
      {"an unmounted share: the held-files directory is there but empty",
       empty_held_dir,
       {"1"},
       4,
       "vlresync: exit status 4: the held-files directory B:\\HELD is empty (not mounted?) "
       "while 3 held files should be in it\n",
       "is empty, but 3 held files that have\nnot expired should be in it",
       false},
      {"an empty USERS file while the table holds users",
       [](const std::string& dir) { ASSERT_TRUE(write_file(dir + "/BBS/USERS", "")); },
       {"1"},
       4,
       "vlresync: exit status 4: the BBS USERS file B:\\BBS\\USERS holds no user record "
       "while the users table does; nothing was changed\n",
       "holds no user record, but the Vellora Users Database\ndoes; it was not changed.",
       true},
      {"a USERS file cut inside its first record",
       [](const std::string& dir) {
         ASSERT_TRUE(write_file(dir + "/BBS/USERS", std::string(399, ' ')));
       },
       {"1"},
       4,
       "vlresync: exit status 4: the BBS USERS file B:\\BBS\\USERS holds no user",
       "If the board really has no user left, run\nvlresync --rebuild-users.",
       true},
      {"the held-files directory does not exist",
       [](const std::string& dir) { fs::remove_all(dir + "/HELD"); },
       {"1"},
       4,
       "vlresync: exit status 4: the held-files directory B:\\HELD cannot be reached\n",
       "cannot be reached",
       false},
      {"a damaged table",
       [](const std::string& dir) {
         // The files table's key file cut to half a page.
         const std::string key = dir + "/VL010001.KEY";
         ASSERT_EQ(::truncate(key.c_str(), 256), 0);
       },
       {"1"},
       4,
       "vlresync: exit status 4: the Vellora database's table ",
       "is damaged; run vlcdb check.  Nothing was changed.",
       true},
      {"the message file cannot be written",
       [](const std::string& dir) { fs::create_directories(dir + "/VMESSAGE.1"); },
       {"1"},
       16,
       "/VMESSAGE.1: access denied; 2 notices are kept in the board for the next run\n",
       "",
       false},
  };
  for (const Accident& k : accidents) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    ASSERT_TRUE(build_board(dir.path(), night_board()));
    ASSERT_TRUE(write_file(dir.file(app::kRunLockName), ""));
    k.setup(dir.path());
    const Tree before = snapshot(dir.path());
    const RunResult r = run_vlresync(dir.path(), k.args, board_env(dir.path()));
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    EXPECT_NE(r.err.find(k.stderr_line), std::string::npos) << r.err;
    // One reason: the error stream holds no second "exit status" line.
    EXPECT_LE(count(r.err, "vlresync: exit status"), 1u) << r.err;
    EXPECT_NE(r.out.find(k.stdout_part), std::string::npos) << r.out;
    if (k.board_unchanged) {
      EXPECT_EQ(snapshot(dir.path()), before) << differences(before, snapshot(dir.path()));
    }
  }
}

// The unmounted share: no held file that has not expired counts as
// missing and no recipient is told; the expired file and the file without
// recipients still go.  Confirmed empty, the files go as missing.
TEST_F(Accidents, EmptyHeldDirectoryDeletesNoFileAsMissingUntilConfirmed) {
  empty_held_dir(dir_.path());
  RunResult r = vlresync({"1"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out.find("not found on disk"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("File OLD.ZIP deleted due to expiration date."), std::string::npos);
  EXPECT_NE(r.out.find("File ALONE.ZIP deleted due to no more recipients."), std::string::npos);
  Strings names;
  for (const FileRow& f : read_files(dir_.path())) names.push_back(f.name);
  EXPECT_EQ(names, (Strings{"FRESH.ZIP", "LATER.ZIP"}));
  for (const Notice& n : parse_notices(read_file(dir_.file("VMESSAGE.1"))))
    EXPECT_TRUE(n.code == "6" || n.code == "7") << n.code;
  EXPECT_NE(r.out.find("run vlresync --held-dir-empty."), std::string::npos) << r.out;

  r = vlresync({"--held-dir-empty", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("File FRESH.ZIP deleted due to not found on disk."), std::string::npos);
  EXPECT_NE(r.out.find("File LATER.ZIP deleted due to not found on disk."), std::string::npos);
  EXPECT_EQ(read_files(dir_.path()), std::vector<FileRow>{});
}

// A directory with nothing in it but no held file waiting is no accident;
// nor is a directory that holds anything at all.
TEST_F(Accidents, EmptyHeldDirectoryWithoutFilesWaitingIsNoAccident) {
  TempDir dir;
  tools::Board b = board_of_users({"JONES"});
  b.files = {held("OLD.ZIP", "JONES", day(-1), {"JONES"})};
  b.files[0].on_disk = false;
  ASSERT_TRUE(build_board(dir.path(), b));
  RunResult r = run_vlresync(dir.path(), {"1"}, board_env(dir.path()));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  empty_held_dir(dir_.path());
  ASSERT_TRUE(write_file(dir_.file("HELD/OTHER.TXT"), "x"));
  r = vlresync({"1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("File FRESH.ZIP deleted due to not found on disk."), std::string::npos);
}

// The empty USERS file rebuilt when the sysop asks for it.
TEST_F(Accidents, EmptyUsersFileRebuildsOnlyWhenAskedFor) {
  ASSERT_TRUE(write_file(dir_.file("BBS/USERS"), ""));
  RunResult r = vlresync({"--rebuild-users", "1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nDone. Total Users on File: 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_key(dir_.path(), "A_USERS", "Name", 31), Strings{});
}

// The wrong directory, or a dictionary this user may not open: said once
// on the error stream with the directory and the reason, status 8, and no
// second attempt.
TEST_F(Accidents, DictionaryThatCannotBeOpenedIsSaidOnceWithoutRetries) {
  TempDir empty;
  RunResult r = run_vlresync(empty.path(), {"1"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(count(r.err, "Cannot Open Database File: VL01CDB.DBD\n: no entity\n"), 1u) << r.err;
  EXPECT_NE(r.err.find("vlresync: cannot open the Vellora database VL01CDB.DBD in " + empty.path() +
                       ": file not found\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(count(r.out, "Wherever you have stored this file"), 1u) << r.out;
  EXPECT_EQ(count(r.err, "vlresync: "), 1u) << r.err;
  EXPECT_TRUE(fs::is_empty(empty.path()));

  // Access denied, as a user who may not read the dictionary.
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.file(app::kDictionaryName).c_str(), 0), 0);
  const Tree before = snapshot(dir_.path());
  if (root) {
    r = run_program("/usr/bin/setpriv", dir_.path(),
                    {"--reuid=65534", "--regid=65534", "--clear-groups", VLRESYNC_BIN, "1"},
                    board_env(dir_.path()));
  } else {
    r = vlresync({"1"});
  }
  EXPECT_EQ(r.status, 8) << r.out << r.err;
  EXPECT_EQ(count(r.err, "Cannot Open Database File: VL01CDB.DBD\n: access error\n"), 1u) << r.err;
  EXPECT_NE(r.err.find("vlresync: cannot open the Vellora database VL01CDB.DBD in " + dir_.path() +
                       ": access denied"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(snapshot(dir_.path()), before) << differences(before, snapshot(dir_.path()));
}

// A process of the program in dir with its error stream on a pipe that
// the test reads; SIGTERM or SIGINT sent once the error stream has shown
// `after`.  The exit status and what the streams held.
RunResult signalled(const std::string& dir, const Strings& args, const EnvVars& env,
                    const std::string& after, int signal) {
  RunResult result;
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return result;
  TempDir out_dir;
  const std::string out_path = out_dir.file("out");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err_pipe[1], 2) < 0 || ::chdir(dir.c_str()) != 0)
      ::_exit(126);
    ::close(err_pipe[0]);
    ::setenv("VL_TEST_FAKE_CLOCK", "", 1);  // real waits, to be interrupted
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(VLRESYNC_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VLRESYNC_BIN, argv.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  bool sent = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.err.append(buf, std::size_t(n));
    if (!sent && result.err.find(after) != std::string::npos) {
      ::kill(pid, signal);
      sent = true;
    }
  }
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status)     ? WEXITSTATUS(status)
                  : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                        : -1;
  result.out = read_file(out_path);
  return result;
}

// Ctrl-C or SIGTERM while the run waits for the database: the run says
// so on the error stream, the log gets its end line, and the status is the
// signal's conventional one.
TEST_F(Accidents, SignalStopsTheRunWithItsStatusTheLogsEndLineAndNoCopyLeft) {
  struct Case {
    int signal;
    const char* name;
  };
  for (const Case& k : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    const std::string log = tmp.file("night.log");
    const Tree before = snapshot(dir_.path());
    HeldFile other(dir_.path(), app::kDictionaryName, dos::kReadWrite, dos::kShareDenyReadWrite);
    ASSERT_EQ(other.error(), 0);
    EnvVars env = board_env(dir_.path());
    env.push_back({"TMPDIR", tmp.path()});
    const Strings args = {"--log", log, "1"};
    const RunResult r = signalled(dir_.path(), args, env, "Cannot Open Database File", k.signal);
    other.release();
    EXPECT_EQ(r.status, 128 + k.signal) << r.out << r.err;
    const std::string line = std::string("vlresync: interrupted by ") + k.name +
                             "; the Vellora database is as it was at its last commit\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "vlresync: "), 1u) << r.err;
    const std::string text = read_file(log);
    EXPECT_NE(text.find(" vlresync end: exit status " + std::to_string(128 + k.signal) +
                        ": interrupted by " + k.name),
              std::string::npos)
        << text;
    EXPECT_EQ(snapshot(dir_.path()), before) << differences(before, snapshot(dir_.path()));
  }
}

// A signal in the middle of the passes' changes: the run stops before the
// sweep and undoes what it had not committed, to the byte.
class SignalInTheSweep : public dos::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  bool read_directory(const char* dir, std::vector<dos::DirectoryEntry>& entries) override {
    if (std::string(dir).find("HELD") != std::string::npos && !raised_) {
      raised_ = true;
      std::raise(SIGTERM);
    }
    return target().read_directory(dir, entries);
  }

 private:
  bool raised_ = false;
};

// The dry run stopped so removes its private copy.
TEST_F(Accidents, SignalAfterThePassesUndoesWhatWasNotCommitted) {
  for (const bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run ? "dry run" : "real run");
    TempDir dir, tmp;
    tools::Board b = night_board();
    b.groups = {{"G1", "GONE", {"SMITH", "FORMER"}}};
    b.files[1].recipients.push_back("FORMER");
    ASSERT_TRUE(build_board(dir.path(), b));
    ASSERT_TRUE(write_file(dir.file(app::kRunLockName), ""));
    const Tree before = snapshot(dir.path());
    const auto saved = std::signal(SIGTERM, SIG_DFL);
    doubles::FakeClockEnv clock(dos::current_env(), dos::system_date(), {3, 0, 0, 0});
    SignalInTheSweep env(clock);
    ::setenv("VLRESYNC_DRIVE_B", dir.path().c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    Strings args = {"1"};
    if (dry_run) args.insert(args.begin(), "--dry-run");
    const RunResult r = run_vlresync_here(dir.path(), args, env);
    ::unsetenv("VLRESYNC_DRIVE_B");
    ::unsetenv("TMPDIR");
    std::signal(SIGTERM, saved);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
    EXPECT_NE(r.out.find("Validating File Recipients"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FORMER removed as Recipient of File LATER.ZIP"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Checking for Expired or Missing Files"), std::string::npos) << r.out;
    EXPECT_EQ(r.err,
              "vlresync: interrupted by SIGTERM; the Vellora database is as it was at its last "
              "commit\n");
    EXPECT_EQ(snapshot(dir.path()), before) << differences(before, snapshot(dir.path()));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

// Run as root on a board that belongs to another user: a warning, and
// every file the run creates belongs to the board's user.
TEST_F(Accidents, RunAsRootGivesNewFilesToTheBoardsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a board as another user";
  TempDir dir;
  ASSERT_TRUE(build_board(dir.path(), night_board()));
  TempDir logs;
  ASSERT_EQ(::chown(logs.path().c_str(), 65534, 65534), 0);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir.path()))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  const std::string log = logs.file("night.log");
  RunResult r = run_vlresync(dir.path(), {"--log", log, "1"}, board_env(dir.path()));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("vlresync: warning: running as root on a board that belongs to "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("given owner 65534 and group 65534"), std::string::npos) << r.err;
  // The run made the lock and the message file; both are the board's.
  ASSERT_TRUE(fs::exists(dir.file(app::kRunLockName)));
  ASSERT_TRUE(fs::exists(dir.file("VMESSAGE.1")));
  for (const auto& [name, f] : snapshot(dir.path())) {
    EXPECT_EQ(f.uid, 65534u) << name;
    EXPECT_EQ(f.gid, 65534u) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  // The next night as the board's user works.
  r = run_program(
      "/usr/bin/setpriv", dir.path(),
      {"--reuid=65534", "--regid=65534", "--clear-groups", VLRESYNC_BIN, "--log", log, "1"},
      board_env(dir.path()));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

// The dry run on a board with an interrupted run's journal rolls it back
// on its copy as the real run does: the same console, the same status,
// and the board left as it was.
TEST_F(Accidents, DryRunTakesAPendingJournalAsTheRealRunDoes) {
  TempDir dry, real;
  tools::Board b = night_board();
  b.files[1].recipients.push_back("FORMER");
  ASSERT_TRUE(build_board(dry.path(), b));
  ::setenv("VLRESYNC_DRIVE_B", dry.path().c_str(), 1);
  const bool left = leave_interrupted_run(dry.path(), {"1"});
  ::unsetenv("VLRESYNC_DRIVE_B");
  ASSERT_TRUE(left);
  ASSERT_TRUE(fs::exists(dry.file("VL01JRNL.JNL")));
  fs::remove(real.path());
  std::string error;
  ASSERT_TRUE(tools::copy_board(dry.path(), real.path(), error)) << error;
  const Tree before = snapshot(dry.path());

  const RunResult d = run_vlresync(dry.path(), {"--dry-run", "1"}, board_env(dry.path()));
  const RunResult r = run_vlresync(real.path(), {"1"}, board_env(real.path()));
  EXPECT_EQ(d.status, r.status) << d.out << d.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(d.err, r.err);
  ASSERT_GE(d.out.size(), r.out.size());
  EXPECT_EQ(d.out.substr(0, r.out.size()), r.out);
  EXPECT_NE(r.out.find("The Vellora database was rolled back to its last commit"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(snapshot(dry.path()), before) << differences(before, snapshot(dry.path()));
  const std::string account = d.out.substr(r.out.size());
  EXPECT_NE(account.find("  B:\\HELD\\OLD.ZIP (" + dry.file("HELD/OLD.ZIP") + "), expired\n"),
            std::string::npos)
      << account;
  EXPECT_NE(account.find("  held files that would be deleted: "), std::string::npos) << account;
}

// The users data file missing while its key file is there: the run says
// only what the freshen's own test says, and rebuilds.
TEST_F(Accidents, MissingUsersDataFileIsToldOnlyByTheRebuild) {
  fs::remove(dir_.file(app::kUsersDataFile));
  ASSERT_TRUE(fs::exists(dir_.file(app::kUsersKeyFile)));
  RunResult r = vlresync({"1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("is damaged"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nVellora Users Database not found, or USERS has been severely altered\n"),
            std::string::npos)
      << r.out;

  // A users data file that is there but damaged is told, and rebuilt.
  const std::string data = dir_.file(app::kUsersDataFile);
  ASSERT_EQ(::truncate(data.c_str(), 100), 0);
  r = vlresync({"1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The Vellora Users Database is damaged; it is rebuilt from the BBS Users "
                       "File."),
            std::string::npos)
      << r.out;
}

// The log's summary has a machine-readable line, and a failing night's
// end line gives the status and the reason.
TEST_F(Accidents, LogSummaryHasKeyValuesAndTheEndLineTheReason) {
  const std::string log = dir_.file("night.log");
  empty_held_dir(dir_.path());
  RunResult r = vlresync({"--log", log, "1"});
  EXPECT_EQ(r.status, 4);
  const std::string text = read_file(log);
  EXPECT_NE(text.find(" vlresync summary: users=current users_changed=0 hosts_removed=0 "
                      "members_removed=0 members_without_group=0 recipients_removed=0 "
                      "recipients_without_file=0 files_deleted=2 files_expired=1 "
                      "files_not_on_disk=0 files_without_recipients=1 notices_written=2 "
                      "notices_failed=0 seconds="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" vlresync end: exit status 4: the held-files directory B:\\HELD is "
                      "empty (not mounted?) while 3 held files should be in it\n"),
            std::string::npos)
      << text;
}

}  // namespace
