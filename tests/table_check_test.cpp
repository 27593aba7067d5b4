// The check of the tables before the run changes any: a damaged users
// table is rebuilt from the USERS file; any other damaged table stops the
// run with status 4, a line naming it, and every file as it was.
#include <gtest/gtest.h>

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "platform/dos.h"
#include "platform/env.h"
#include "tests/doubles/fake_clock_env.h"
#include "tests/doubles/fault_env.h"
#include "tests/support/app_files.h"
#include "tests/support/board_builder.h"
#include "tests/support/in_process_run.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::held;
using testing_support::TempDir;

tools::Board board() {
  tools::Board b = testing_support::board_of_users({"ADAMS", "SMITH"});
  b.files = {held("A.ZIP", "SMITH", testing_support::day(9), {"ADAMS", "GONE"})};
  b.groups = {{"G1", "SMITH", {"ADAMS"}}};
  return b;
}

// Every file of the board with its bytes.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != "VL01CDB.LCK")  // the run lock
      out[fs::relative(e.path(), dir).string()] = testing_support::read_file(e.path().string());
  return out;
}

// A key file cut short inside its first page.
void cut_key_file(const std::string& path) { fs::resize_file(path, 32 + 100); }

TEST(TableCheck, ADamagedUsersTableIsRebuilt) {
  TempDir dir;
  ASSERT_TRUE(testing_support::build_board(dir.path(), board()));
  cut_key_file(dir.file("VL010000.KEY"));
  const auto r =
      testing_support::run_vlresync(dir.path(), {"1"}, testing_support::board_env(dir.path()));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The Vellora Users Database is damaged; it is rebuilt"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Done. Total Users on File: 2"), std::string::npos) << r.out;
  EXPECT_EQ(testing_support::read_key(dir.path(), "A_USERS", "Name", 31),
            (std::vector<std::string>{"ADAMS", "SMITH"}));
  // The passes ran on the rebuilt table: GONE removed, the users kept.
  EXPECT_EQ(testing_support::read_key(dir.path(), "B2_FILES", "Dnloader", 31),
            std::vector<std::string>{"ADAMS"});
  EXPECT_EQ(testing_support::check_board(dir.path()).status, 0);
}

TEST(TableCheck, AnotherDamagedTableStopsTheRunAndChangesNothing) {
  const struct {
    const char* file;
    const char* table;
  } cases[] = {
      {"VL010001.KEY", "B1_FILES"}, {"VL010002.KEY", "B2_FILES"}, {"VL010004.KEY", "C2_GROUPS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    ASSERT_TRUE(testing_support::build_board(dir.path(), board()));
    cut_key_file(dir.file(c.file));
    const auto before = files_of(dir.path());
    const auto r =
        testing_support::run_vlresync(dir.path(), {"1"}, testing_support::board_env(dir.path()));
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find(std::string("table ") + c.table + " is damaged; run vlcdb check."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Validating"), std::string::npos) << r.out;
    EXPECT_EQ(files_of(dir.path()), before);
  }
}

// Every read fails (EIO) on the handles that the check's own opens (shared,
// read only, deny none) give for one file; the engine's opens are left alone.
class CheckReadFails : public dos::EnvWrapper {
 public:
  CheckReadFails(dos::Env& target, std::string file) : EnvWrapper(target), file_(std::move(file)) {}
  dos::Handle open_shared(const char* p, int access, unsigned share) override {
    const dos::Handle h = EnvWrapper::open_shared(p, access, share);
    const std::string path(p);
    const std::string name = path.substr(path.find_last_of("/\\") + 1);
    if (h != dos::kNoHandle && access == dos::kReadOnly && share == dos::kShareDenyNone &&
        strcasecmp(name.c_str(), file_.c_str()) == 0)
      failing_.insert(h);
    return h;
  }
  long read_file(dos::Handle h, void* b, std::size_t n) override {
    if (failing_.count(h) == 0) return EnvWrapper::read_file(h, b, n);
    ++failed_;
    dos::set_last_error(dos::dos_error_from_errno(EIO));
    return -1;
  }
  void close_file(dos::Handle h) override {
    failing_.erase(h);
    EnvWrapper::close_file(h);
  }
  int failed() const { return failed_; }

 private:
  std::string file_;
  std::set<dos::Handle> failing_;
  int failed_ = 0;
};

// A table file that the check cannot read is no damaged table: a read that
// fails says nothing of its bytes.  The run stops before it changes
// anything, with 4 and a line naming the file and the reason; the users
// table too is left as it is (never rebuilt for a read error).
TEST(TableCheck, AFileTheCheckCannotReadStopsTheRunAndChangesNothing) {
  const struct {
    const char* file;
  } cases[] = {{"VL010002.KEY"}, {"VL010004.DAT"}, {"VL010000.KEY"}, {"VL010000.DAT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    ASSERT_TRUE(testing_support::build_board(dir.path(), board()));
    ::setenv("VLRESYNC_DRIVE_B", dir.path().c_str(), 1);
    const auto before = files_of(dir.path());
    doubles::FakeClockEnv clock;
    CheckReadFails failing(clock, c.file);
    const auto r = testing_support::run_vlresync_here(dir.path(), {"1"}, failing);
    ::unsetenv("VLRESYNC_DRIVE_B");
    EXPECT_GT(failing.failed(), 0);
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find(std::string("The Vellora database could not be checked (") + c.file +
                         " cannot be read); nothing was changed.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(std::string("vlresync: cannot read ") +
                         std::filesystem::canonical(dir.path()).string() + "/" + c.file +
                         ": input/output error"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("damaged"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Rebuilding"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Validating"), std::string::npos) << r.out;
    EXPECT_EQ(files_of(dir.path()), before);
  }
}

// Every search for one file after its first fails (EIO): the check's own
// read of it finds it, the looks after that are no answers.
class LaterFindsFail : public dos::EnvWrapper {
 public:
  LaterFindsFail(dos::Env& target, std::string file) : EnvWrapper(target), file_(std::move(file)) {}
  bool find_first(const char* p) override {
    const std::string path(p);
    const std::string name = path.substr(path.find_last_of("/\\") + 1);
    if (strcasecmp(name.c_str(), file_.c_str()) != 0 || ++finds_ == 1)
      return EnvWrapper::find_first(p);
    dos::set_last_error(dos::dos_error_from_errno(EIO));
    return false;
  }
  int finds() const { return finds_; }

 private:
  std::string file_;
  int finds_ = 0;
};

// A damaged users table whose data file cannot be looked for again is not
// taken for one that is missing: the run stops with 4 and changes nothing.
TEST(TableCheck, ADamagedUsersTableThatCannotBeLookedForStopsTheRun) {
  TempDir dir;
  ASSERT_TRUE(testing_support::build_board(dir.path(), board()));
  cut_key_file(dir.file("VL010000.KEY"));
  ::setenv("VLRESYNC_DRIVE_B", dir.path().c_str(), 1);
  const auto before = files_of(dir.path());
  doubles::FakeClockEnv clock;
  LaterFindsFail failing(clock, "VL010000.DAT");
  const auto r = testing_support::run_vlresync_here(dir.path(), {"1"}, failing);
  ::unsetenv("VLRESYNC_DRIVE_B");
  EXPECT_GT(failing.finds(), 1);
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("The Vellora database could not be checked (VL010000.DAT cannot be "
                       "found); nothing was changed.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("cannot look for"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Rebuilding"), std::string::npos) << r.out;
  EXPECT_EQ(files_of(dir.path()), before);
}

// A board without group tables: their files are made on first use.
tools::Board board_without_groups() {
  tools::Board b = testing_support::board_of_users({"ADAMS", "SMITH"});
  b.files = {held("A.ZIP", "SMITH", testing_support::day(9), {"ADAMS", "GONE"})};
  return b;
}

// The rows and held files a run leaves.
std::string outcome_of(const std::string& dir) {
  std::string out;
  for (const auto& f : testing_support::read_files(dir)) {
    out += f.name + ":";
    for (const auto& r : f.recipients) out += " " + r;
    out += "\n";
  }
  for (const auto& g : testing_support::read_groups(dir)) out += "group " + g.name + "\n";
  for (const auto& u : testing_support::read_key(dir, "A_USERS", "Name", 31))
    out += "user " + u + "\n";
  for (const auto& e : fs::directory_iterator(dir + "/HELD"))
    out += "held " + e.path().filename().string() + "\n";
  return out;
}

// A table file shorter than its header is what an interrupted creation
// leaves; the engine takes it for absent and makes it again, and so does
// the check: vlcdb check finds nothing, and the next night runs as if the
// file were not there.
TEST(TableCheck, AFileShorterThanItsHeaderIsTakenForAbsent) {
  TempDir model;
  ASSERT_TRUE(testing_support::build_board(model.path(), board_without_groups()));
  ASSERT_FALSE(fs::exists(model.file("VL010003.DAT")));
  ASSERT_FALSE(fs::exists(model.file("VL010003.KEY")));
  const auto normal =
      testing_support::run_vlresync(model.path(), {"1"}, testing_support::board_env(model.path()));
  ASSERT_EQ(normal.status, 0) << normal.out;

  const struct {
    const char* file;
    std::size_t length;
  } cases[] = {{"VL010003.DAT", 0},
               {"VL010003.DAT", 31},
               {"VL010003.KEY", 0},
               {"VL010003.KEY", 17},
               {"VL010004.KEY", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(c.length) + " bytes");
    TempDir dir;
    ASSERT_TRUE(testing_support::build_board(dir.path(), board_without_groups()));
    ASSERT_TRUE(testing_support::write_file(dir.file(c.file), std::string(c.length, 'x')));
    const auto checked = testing_support::check_board(dir.path());
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.out, "check: 0 problems in 6 record types\n");
    const auto r =
        testing_support::run_vlresync(dir.path(), {"1"}, testing_support::board_env(dir.path()));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, normal.out);
    EXPECT_EQ(outcome_of(dir.path()), outcome_of(model.path()));
    EXPECT_EQ(testing_support::check_board(dir.path()).status, 0);
  }
}

// Every seek of a run on a board without group tables failing in turn:
// some leave a group table's file without its header (made on first use,
// the failure before its header reached the disk).  Whatever the failing
// run left, the next night runs normally and the database is sound.
TEST(TableCheck, AFileLeftWithoutItsHeaderByAFailingSeekStopsNoLaterNight) {
  TempDir model;
  ASSERT_TRUE(testing_support::build_board(model.path(), board_without_groups()));
  const auto env = testing_support::board_env(model.path());
  auto night = [](const std::string& dir, dos::Env& target) {
    doubles::FakeClockEnv clock(target, dos::system_date(), {3, 0, 0, 0});
    return testing_support::run_vlresync_here(dir, {"1"}, clock);
  };
  TempDir copy;
  auto fresh = [&] {
    fs::remove_all(copy.file("b"));
    fs::copy(model.path(), copy.file("b"), fs::copy_options::recursive);
    // The time stamps too: the freshen goes by them.
    for (const auto& e : fs::recursive_directory_iterator(model.path()))
      if (e.is_regular_file())
        fs::last_write_time(copy.file("b") + "/" + fs::relative(e.path(), model.path()).string(),
                            e.last_write_time());
    return copy.file("b");
  };
  ::setenv("VLRESYNC_DRIVE_B", copy.file("b").c_str(), 1);
  std::string dir = fresh();
  doubles::FaultEnv count;
  const auto normal = night(dir, count);
  ASSERT_EQ(normal.status, 0) << normal.out;
  const std::string expected = outcome_of(dir);

  int headerless = 0;
  for (long n = 1; n <= count.calls(doubles::Op::Seek); ++n) {
    SCOPED_TRACE("seek " + std::to_string(n) + " of " +
                 std::to_string(count.calls(doubles::Op::Seek)) + " fails");
    dir = fresh();
    doubles::FaultEnv failing;
    failing.arm_errno(doubles::Op::Seek, n, EIO);
    const auto failed = night(dir, failing);
    for (const char* f : {"VL010003.DAT", "VL010003.KEY", "VL010004.DAT", "VL010004.KEY"})
      if (fs::exists(dir + "/" + f) && fs::file_size(dir + "/" + f) < 32) ++headerless;
    const auto next = night(dir, dos::current_env());
    EXPECT_EQ(next.status, 0) << "after status " << failed.status << ":\n" << next.out;
    EXPECT_EQ(outcome_of(dir), expected);
    const auto checked = testing_support::check_board(dir);
    EXPECT_EQ(checked.status, 0) << checked.out;
    if (HasFailure()) break;
  }
  ::unsetenv("VLRESYNC_DRIVE_B");
  EXPECT_GT(headerless, 0) << "no failing seek left a file without its header";
}

}  // namespace
