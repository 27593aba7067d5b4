/*
 * Runs the program's app::run inside the test process and, on top of that, searches for a power
 * cut that leaves a journal to roll back. One counting run gives the number of calls; the cut then
 * moves on from the first call, each try starting from a saved copy of the directory and judged by
 * opening a second copy.
 */
#include "tests/support/in_process_run.h"

#include <filesystem>

#include "app/driver.h"
#include "app/schema.h"
#include "engine/db.h"
#include "platform/dos.h"
#include "tests/doubles/fake_clock_env.h"
#include "tests/doubles/power_loss_env.h"
#include "tests/support/app_files.h"
#include "tests/support/engine_reset.h"

namespace testing_support {

RunResult run_vlresync_here(const std::string& dir, std::vector<std::string> args, dos::Env& env) {
  std::vector<char*> argv{const_cast<char*>("vlresync")};
  for (std::string& a : args) argv.push_back(a.data());
  // The closing null pointer is left out of argc: args {"1"} makes three entries and an argc of 2.
  argv.push_back(nullptr);
  RunResult r;
  InDirectory in(dir);
  dos::ScopedEnv use(env);
  Console c = capture_console([&] { r.status = app::run(int(argv.size()) - 1, argv.data()); });
  // What the end of the process would do for a run that failed to close.
  close_engine_whatever_it_costs();
  r.out = c.out;
  r.err = c.err;
  return r;
}

namespace {

RunResult run_on_still_clock(const std::string& dir, const std::vector<std::string>& args,
                             dos::Env& target) {
  // The same start time for each run keeps call n of a cut run comparable with call n of the
  // counting run.
  doubles::FakeClockEnv clock(target, dos::system_date(), {3, 0, 0, 0});
  return run_vlresync_here(dir, args, clock);
}

}  // namespace

bool leave_interrupted_run(const std::string& dir, const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  const fs::path kept = fs::path(dir).concat(".before");
  fs::remove_all(kept);
  fs::copy(dir, kept, fs::copy_options::recursive);
  auto put_back = [&] {
    fs::remove_all(dir);
    fs::copy(kept, dir, fs::copy_options::recursive);
  };
  doubles::PowerLossEnv count;
  run_on_still_clock(dir, args, count);
  bool left = false;
  for (long n = 1; n <= count.calls() && !left; ++n) {
    put_back();
    doubles::PowerLossEnv cut;
    cut.cut_at(n);
    run_on_still_clock(dir, args, cut);
    // A journal that the next open rolls back: tried on a copy.
    const fs::path probe = fs::path(dir).concat(".probe");
    fs::remove_all(probe);
    fs::copy(dir, probe, fs::copy_options::recursive);
    if (db_open((probe.string() + "/").c_str(), app::kDictionaryName, DB_SHARE_DENY_NONE) ==
        DB_OK) {
      left = db_rolled_back();
      db_close();
    }
    fs::remove_all(probe);
  }
  // When no cut left a journal, the directory gets its saved contents back; otherwise it keeps
  // what the cut run wrote.
  if (!left) put_back();
  fs::remove_all(kept);
  return left;
}

}  // namespace testing_support
