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

#include "platform/env.h"
#include "tests/doubles/fake_clock_env.h"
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

// A table whose file the check cannot read is judged as a damaged one: any
// table but the users table stops the run before it changes anything; the
// users table is rebuilt from the USERS file.
TEST(TableCheck, AFileTheCheckCannotReadCountsAsDamaged) {
  const struct {
    const char* file;
    int status;
    const char* line;
  } cases[] = {
      {"VL010002.KEY", 4, "table B2_FILES is damaged; run vlcdb check.  Nothing was changed."},
      {"VL010004.DAT", 4, "table C2_GROUPS is damaged; run vlcdb check.  Nothing was changed."},
      {"VL010000.KEY", 0, "The Vellora Users Database is damaged; it is rebuilt"},
  };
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
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    if (c.status == 4) {
      EXPECT_EQ(r.out.find("Validating"), std::string::npos) << r.out;
      EXPECT_EQ(files_of(dir.path()), before);
    } else {
      EXPECT_NE(r.out.find("Done. Total Users on File: 2"), std::string::npos) << r.out;
      EXPECT_EQ(testing_support::check_board(dir.path()).status, 0);
    }
  }
}

}  // namespace
