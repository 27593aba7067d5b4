// Whole runs of the program cut by a power loss at each of its calls in
// turn: what the disk keeps is a board that the next run takes up and ends
// cleanly, and a loss before the first call changes nothing.  Each case
// takes every kShares-th call, so that the cases run side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/doubles/fake_clock_env.h"
#include "tests/doubles/power_loss_env.h"
#include "tests/support/app_files.h"
#include "tests/support/board_builder.h"
#include "tests/support/in_process_run.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

using Files = std::map<std::string, std::string>;

Files files_of(const std::string& dir) {
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return files;
}

// A board on which a run changes something in every step: a user to add
// (active today, with a USERS file newer than the table, so that the run
// freshens the table), who alone receives a held file; a recipient who is
// no user, an expired held file.
bool make_board(const std::string& dir) {
  tools::Board b = board_of_users({"SMITH", "JONES"});
  b.users.push_back(user_joined_today("ADAMS"));
  b.files.push_back(held("OLD.ZIP", "SMITH", 19920101, {"JONES"}));
  b.files.push_back(held("NEW.ZIP", "JONES", day(30), {"SMITH", "NOBODY"}));
  b.files.push_back(held("FORADAMS.ZIP", "JONES", day(30), {"ADAMS"}));
  b.users_mtime = std::time(nullptr) - 3600;
  b.table_mtime = std::time(nullptr) - 3 * 86400;
  return build_board(dir, b);
}

// The run's lasting work: ADAMS in the users table, and the held file only
// ADAMS receives still on disk.
void expect_adams_kept(const std::string& dir, const std::string& where) {
  const std::vector<std::string> users = read_key(dir, "A_USERS", "Name", 31);
  EXPECT_TRUE(std::any_of(users.begin(), users.end(), [](const std::string& u) {
    return u.rfind("ADAMS", 0) == 0;
  })) << where;
  EXPECT_TRUE(fs::exists(dir + "/HELD/FORADAMS.ZIP")) << where;
}

constexpr long kShares = 3;

// The share of the calls a case cuts at: those n with n % kShares == share.
class PowerLossRun : public ::testing::TestWithParam<long> {
 protected:
  // In-process runs reach the board's drive through the environment.
  void use_board(const std::string& dir) { ::setenv("VLRESYNC_DRIVE_B", dir.c_str(), 1); }
  void TearDown() override { ::unsetenv("VLRESYNC_DRIVE_B"); }
};

TEST_P(PowerLossRun, ARunCutAnywhereLeavesABoardTheNextRunCompletes) {
  long total = 0;
  {
    TempDir dir;
    ASSERT_TRUE(make_board(dir.path()));
    use_board(dir.path());
    doubles::FakeClockEnv clock;
    doubles::PowerLossEnv count(clock);
    RunResult r = run_vlresync_here(dir.path(), {"1"}, count);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_NE(r.out.find("Freshening Users Database"), std::string::npos) << r.out;
    expect_adams_kept(dir.path(), "an uninterrupted run");
    EXPECT_FALSE(count.lost());
    total = count.calls();
  }
  ASSERT_GT(total, 50);
  for (long n = 1; n <= total; ++n) {
    if (n % kShares != GetParam()) continue;
    TempDir dir;
    ASSERT_TRUE(make_board(dir.path()));
    use_board(dir.path());
    const Files before = files_of(dir.path());
    // Over a faked clock: a run cut before its first open waits out its
    // 15 attempts.
    doubles::FakeClockEnv clock;
    doubles::PowerLossEnv power(clock);
    power.cut_at(n);
    run_vlresync_here(dir.path(), {"1"}, power);
    EXPECT_TRUE(power.lost()) << n;
    power.restore();
    if (n == 1) {
      EXPECT_EQ(files_of(dir.path()), before);
    }
    RunResult again = run_vlresync_here(dir.path(), {"1"}, clock);
    const std::string where = "cut at call " + std::to_string(n) + " of " + std::to_string(total);
    EXPECT_TRUE(again.status == 0 || again.status == 4)
        << where << ": status " << again.status << "\n"
        << again.out << again.err;
    if (again.status == 0) expect_adams_kept(dir.path(), where);
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, PowerLossRun, ::testing::Range(0L, kShares));

}  // namespace
