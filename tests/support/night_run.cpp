/*
 * Calls the program's entry point inside the test process and describes a board that gives it
 * work. The run goes through a stopped clock laid over the caller's environment. The board is only
 * data in memory: a caller writes it to disk before the run.
 */
#include "tests/support/night_run.h"

#include <cstring>
#include <ctime>
#include <utility>

#include "app/driver.h"
#include "app/schema.h"
#include "platform/dos.h"
#include "tests/doubles/fake_clock_env.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

int run_night(const std::string& dir, dos::Env& env) {
  // The record buffers as a new process has them: what a record leaves
  // past a name's NUL reaches the tables.
  for (auto [buffer, size] : {std::pair{app::users_rec, sizeof app::users_rec},
                              {app::file_rec, sizeof app::file_rec},
                              {app::recipient_rec, sizeof app::recipient_rec},
                              {app::group_rec, sizeof app::group_rec},
                              {app::member_rec, sizeof app::member_rec},
                              {app::global_rec, sizeof app::global_rec}})
    std::memset(buffer, 0, size);
  // Wraps env rather than replacing it, so failures env injects still reach the run; declared
  // before the ScopedEnv that uses it, it outlives that.
  doubles::FakeClockEnv clock(env, dos::system_date(), {3, 0, 0, 0});
  char name[] = "vlresync";
  char node[] = "1";
  char* argv[] = {name, node, nullptr};
  InDirectory in(dir);
  dos::ScopedEnv use(clock);
  int status = -1;
  capture_console([&] { status = app::run(2, argv); });
  return status;
}

tools::Board removal_board() {
  tools::Board b = board_of_users({"ADAMS", "JONES", "SMITH"});
  b.groups = {{"CHESS", "GONE", {"SMITH", "GONE", "JONES"}}, {"GO", "SMITH", {"NOBODY"}}};
  b.orphan_members = {"LOST"};
  b.orphan_recipients = {"STRAY"};
  // KEPT.ZIP still has JONES once GONE is taken off; LONELY.ZIP is then left with no recipient, as
  // NOBODY.ZIP is from the start.
  b.files = {held("EXPIRED.ZIP", "JONES", day(-3), {"SMITH", "ADAMS"}),
             held("KEPT.ZIP", "SMITH", day(9), {"JONES", "GONE"}),
             held("LONELY.ZIP", "ADAMS", day(9), {"GONE"}),
             held("MISSING.ZIP", "ADAMS", day(9), {"JONES"}),
             held("NOBODY.ZIP", "JONES", day(9), {})};
  // Index 3 is MISSING.ZIP, which has not expired.
  b.files[3].on_disk = false;
  b.users.push_back(user_joined_today("NEWBIE"));
  b.files.push_back(held("FORNEW.ZIP", "ADAMS", day(9), {"NEWBIE"}));
  // One hour old against the table's three days, so USERS is the newer.
  b.users_mtime = std::time(nullptr) - 3600;
  b.table_mtime = std::time(nullptr) - 3 * 86400;
  return b;
}

}  // namespace testing_support
