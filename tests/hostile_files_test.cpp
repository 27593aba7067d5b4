// The real programs on boards where the files of the board are not what
// they should be: links and FIFOs where the journal, the run lock or a
// backup stands, a directory under the run lock's name, a script that
// opens a board from elsewhere while a run holds it, and a data file grown
// sparse to 4 GiB.  Nothing outside the board is written, nothing hangs,
// and memory stays what a sound board needs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control_schema.h"
#include "platform/dos.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"
#include "tools/sample_content.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Every entry of the board: a file by its length and a digest of its
// bytes, anything else as what it is.
std::map<std::string, std::string> board_files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const fs::file_status st = fs::symlink_status(e.path());
    const std::string name = e.path().filename().string();
    if (fs::is_regular_file(st)) {
      const std::string bytes = read_file(e.path().string());
      files[name] = std::to_string(bytes.size()) + " bytes, digest " +
                    std::to_string(std::hash<std::string>{}(bytes));
    } else {
      files[name] = fs::is_symlink(st) ? "a link" : "neither a file nor a link";
    }
  }
  return files;
}

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = dir_.file("board");
    outside_ = dir_.file("outside");
    fs::create_directories(board_);
    fs::create_directories(outside_);
    ASSERT_TRUE(build_board(board_, tools::sample_content(std::time(nullptr))));
    ASSERT_TRUE(write_file(victim(), "precious bytes"));
  }
  std::string victim() const { return outside_ + "/victim"; }
  std::string nowhere() const { return outside_ + "/nowhere"; }
  std::string at(const std::string& name) const { return board_ + "/" + name; }
  RunResult vlresync() { return run_vlresync(board_, {"1"}, board_env(board_)); }
  RunResult vlcdb(const std::string& args, int timeout_ms = 120000) {
    return run_program(VLCDB_BIN, board_, split_args(args), {}, timeout_ms);
  }
  // Nothing was made or changed outside the board.
  void expect_outside_untouched() {
    EXPECT_EQ(read_file(victim()), "precious bytes");
    EXPECT_FALSE(fs::exists(nowhere()));
  }

  TempDir dir_;
  std::string board_, outside_;
};

// A run lock that is no lock file (a directory, a link to a file outside
// or to nothing) refuses vlresync and every vlcdb command that may change
// the board, with status 8, the path and the reason; nothing changes.
TEST_F(HostileFiles, ARunLockThatIsNoLockFileRefusesEveryRun) {
  const std::string lock = at(schema::kRunLockName);
  for (const char* kind : {"directory", "link to a file", "link to nothing"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(lock);
    if (std::string(kind) == "directory")
      fs::create_directory(lock);
    else
      fs::create_symlink(std::string(kind) == "link to a file" ? victim() : nowhere(), lock);
    const auto before = board_files(board_);
    const std::string refused =
        "cannot take the run lock " + lock + ": access denied; nothing was done\n";
    RunResult r = vlresync();
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "vlresync: " + refused);
    r = vlcdb("repair .");
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "vlcdb repair: " + refused);
    r = run_program(VLCDB_BIN, board_, {"exec"});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "vlcdb exec: " + refused);
    EXPECT_EQ(board_files(board_), before);
    expect_outside_untouched();
  }
}

// A script run from another directory takes the run lock of the board its
// open names: while a run holds that lock it is refused before the open;
// once the lock is free it runs (and leaves the lock file beside the
// board's dictionary, not in its own directory).
TEST_F(HostileFiles, AnExecScriptTakesTheLockOfTheBoardItOpens) {
  const std::string elsewhere = dir_.file("elsewhere");
  fs::create_directories(elsewhere);
  const std::string script = dir_.file("script");
  ASSERT_TRUE(write_file(script, "open ../board/ VL01CDB.DBD 40\nfetch_first A_USERS Name\n"));
  const std::string sh = "cd '" + elsewhere + "' && exec '" VLCDB_BIN "' exec <'" + script + "'";
  dos::RunLock held;
  ASSERT_TRUE(held.try_lock(at(schema::kRunLockName).c_str(), true));
  RunResult r = run_program("/bin/sh", elsewhere, {"-c", sh});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vlcdb exec: another vlresync run or vlcdb holds the run lock " + elsewhere +
                       "/../board/" + schema::kRunLockName + "; nothing was done\n");
  held.release();
  r = run_program("/bin/sh", elsewhere, {"-c", sh});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 4), "0\n0 ");
  EXPECT_FALSE(fs::exists(elsewhere + "/" + schema::kRunLockName));
}

// A journal name that is a link leading nowhere: the first commit refuses
// to write the journal through it, the run fails with nothing changed, and
// no file is made at the link's end.  A link to a file outside is no
// journal of the board: the open refuses it and leaves the file alone.
TEST_F(HostileFiles, AJournalThatIsALinkIsNeverWrittenThrough) {
  const std::string journal = at("VL01JRNL.JNL");
  ASSERT_TRUE(write_file(at(schema::kRunLockName), ""));  // as the first run leaves it
  fs::create_symlink(nowhere(), journal);
  auto before = board_files(board_);
  RunResult r = vlresync();
  EXPECT_NE(r.status, 0) << r.out << r.err;
  expect_outside_untouched();
  EXPECT_EQ(board_files(board_), before) << r.out << r.err;

  fs::remove(journal);
  fs::create_symlink(victim(), journal);
  before = board_files(board_);
  r = vlresync();
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(vlcdb("check .").status, 0);
  expect_outside_untouched();
  EXPECT_EQ(board_files(board_), before);
}

// A backup name taken by a link (to a file outside, to /dev/null) or a
// FIFO: repair never writes through it and never blocks on it.  A link to
// a file counts as an older copy and is moved aside by name; a name
// that holds no file it can write is reported, and the file it would have
// replaced is left alone.
TEST_F(HostileFiles, RepairNeverWritesABackupThroughALinkOrIntoAFifo) {
  const std::string key = at(control_file_name(2, engine::FileKind::kKey));
  for (const char* kind : {"link to a file", "link to /dev/null", "FIFO"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(write_file(key, "garbage"));
    const std::string bak = key + ".BAK";
    fs::remove(bak);
    fs::remove(key + ".BAK.1");
    if (std::string(kind) == "FIFO")
      ASSERT_EQ(::mkfifo(bak.c_str(), 0666), 0);
    else
      fs::create_symlink(std::string(kind) == "link to a file" ? victim() : "/dev/null", bak);
    const RunResult r = vlcdb("repair .", 20000);
    EXPECT_LT(r.status, 128) << "killed: the repair hung";
    expect_outside_untouched();
    if (std::string(kind) == "link to a file") {
      EXPECT_EQ(r.status, 0) << r.err;
      // The link is moved aside as the older copy, the new copy made anew.
      EXPECT_EQ(read_file(key + ".BAK"), "garbage");
      EXPECT_TRUE(fs::is_symlink(key + ".BAK.1"));
    } else {
      EXPECT_NE(r.err.find("cannot keep a copy of " + key), std::string::npos) << r.err;
      EXPECT_EQ(read_file(key), "garbage");
    }
  }
}

// The peak memory (kilobytes) and the exit status of a program run in dir
// with its output thrown away.
struct Peak {
  int status = -1;
  long max_rss_kb = 0;
};
Peak peak_of(const std::string& program, const std::string& dir,
             const std::vector<std::string>& args, const EnvVars& env) {
  Peak p;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return p;
  p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  p.max_rss_kb = ru.ru_maxrss;
  return p;
}

// The users data file grown sparse to 4 GiB (a few blocks on disk): check
// reports its length against what next_record needs and reads no more
// than that; the run takes the users table for damaged and rebuilds it.
// Neither holds more memory than on the sound board, give or take.
TEST_F(HostileFiles, ASparseDataFileOfFourGigabytesIsCheckedInBoundedMemory) {
  const std::string data = at(control_file_name(0, engine::FileKind::kData));
  const Peak sound = peak_of(VLCDB_BIN, board_, {"check", "."}, {});
  ASSERT_EQ(sound.status, 0);
  ASSERT_EQ(::truncate(data.c_str(), 4LL << 30), 0);

  const RunResult check = vlcdb("check .");
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("file is 4294967296 bytes, next_record"), std::string::npos)
      << check.out;
  const long bound_kb = sound.max_rss_kb + 64 * 1024;
  const Peak checked = peak_of(VLCDB_BIN, board_, {"check", "."}, {});
  EXPECT_EQ(checked.status, 1);
  EXPECT_LT(checked.max_rss_kb, bound_kb);
  const Peak run = peak_of(VLRESYNC_BIN, board_, {"1"}, board_env(board_));
  EXPECT_EQ(run.status, 0);
  EXPECT_LT(run.max_rss_kb, bound_kb);
  EXPECT_EQ(vlcdb("check .").status, 0);
}

// The log and the message file may be the sysop's links to files
// elsewhere: an existing file is appended to through the link.  A link that
// leads nowhere is refused (the run says so and goes on), never followed to
// create a file at its end; a FIFO in the log's place is refused at once.
TEST_F(HostileFiles, TheLogAndTheMessageFileFollowOnlyALinkToAnExistingFile) {
  const std::string spool = outside_ + "/spool";
  ASSERT_TRUE(write_file(spool, "earlier notices\r\n"));
  const std::string log_file = outside_ + "/night.log";
  ASSERT_TRUE(write_file(log_file, "earlier night\n"));
  fs::create_symlink(spool, at("VMESSAGE.1"));
  fs::create_symlink(log_file, dir_.file("linked.log"));
  RunResult r = run_vlresync(board_, {"--log", dir_.file("linked.log"), "1"}, board_env(board_));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(spool).rfind("earlier notices\r\n", 0), 0u);
  EXPECT_GT(read_file(spool).size(), std::string("earlier notices\r\n").size());
  EXPECT_EQ(read_file(log_file).rfind("earlier night\n", 0), 0u);
  EXPECT_NE(read_file(log_file).find(" start: node 1"), std::string::npos);

  fs::create_symlink(nowhere(), dir_.file("dangling.log"));
  ASSERT_EQ(::mkfifo(dir_.file("fifo.log").c_str(), 0666), 0);
  for (const char* name : {"dangling.log", "fifo.log"}) {
    SCOPED_TRACE(name);
    const RunResult again = run_program(VLRESYNC_BIN, board_, {"--log", dir_.file(name), "1"},
                                        board_env(board_), 20000);
    EXPECT_EQ(again.status, 16);
    EXPECT_NE(again.err.find("vlresync: cannot open the log " + dir_.file(name)), std::string::npos)
        << again.err;
    expect_outside_untouched();
  }
}

}  // namespace
