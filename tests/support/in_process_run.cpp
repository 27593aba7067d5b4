#include "tests/support/in_process_run.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/schema.h"
#include "engine/db.h"
#include "engine/journal_reader.h"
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

namespace {

// The run cut at the first file call after which `left` holds of a copy of
// dir (the probe, which it may change), dir's board put back before each
// try.
bool leave_cut_run(const std::string& dir, const std::vector<std::string>& args,
                   const std::function<bool(const std::string& probe)>& left_as_asked) {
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
    const fs::path probe = fs::path(dir).concat(".probe");
    fs::remove_all(probe);
    fs::copy(dir, probe, fs::copy_options::recursive);
    left = left_as_asked(probe.string() + "/");
    fs::remove_all(probe);
  }
  if (!left) put_back();
  fs::remove_all(kept);
  return left;
}

}  // namespace

bool leave_interrupted_run(const std::string& dir, const std::vector<std::string>& args) {
  // A journal that the next open rolls back.
  return leave_cut_run(dir, args, [](const std::string& probe) {
    bool rolled_back = false;
    if (db_open(probe.c_str(), app::kDictionaryName, DB_SHARE_DENY_NONE) == DB_OK) {
      rolled_back = db_rolled_back();
      db_close();
    }
    return rolled_back;
  });
}

bool leave_run_stopped_after_commit(const std::string& dir, const std::vector<std::string>& args) {
  // A committed journal whose deletions of held files are still to do.  A
  // deletion names the host path of the board's own file, so the probe
  // reads the journal rather than opening the database (which would delete
  // the board's files).
  return leave_cut_run(dir, args, [](const std::string& probe) {
    const std::string path = probe + "VL01JRNL.JNL";
    const dos::Handle h = dos::open_shared(path.c_str(), dos::kReadOnly, dos::kShareDenyNone);
    if (h == dos::kNoHandle) return false;
    std::vector<unsigned char> buffer(engine::journal::kMaxRecord);
    engine::JournalReader reader(h, buffer.data());
    bool waiting = false;
    if (reader.scan() && reader.committed()) {
      engine::journal::Record r;
      while (!waiting && reader.next(r) > 0) {
        engine::journal::DeleteRecord d;
        waiting = engine::journal::decode_delete(r, d) &&
                  std::filesystem::exists(std::string(d.directory) + "/" + d.name);
      }
    }
    dos::close_file(h);
    return waiting;
  });
}

}  // namespace testing_support
