// What the rollback journal costs: the largest users rebuild and a whole
// run of the program, each timed with every call that concerns the journal
// (its creation, writes, syncs, voiding and deletion, and the directory
// syncs that make names durable) measured apart.  Counters per iteration:
// journal_ms, the time spent on the journal; journal_share, its part of
// the whole; syncs, the file and directory syncs of the run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "app/control_schema.h"
#include "app/driver.h"
#include "bench/bench_board.h"
#include "engine/layout.h"
#include "platform/env.h"
#include "tools/sample_board.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The control database's journal, as the engine names it.
bool is_journal(const char* path) {
  static const std::string name = [] {
    char out[engine::kFileNameSize + 1];
    engine::journal_name(schema::kFilePrefix, out, sizeof out);
    return std::string(out);
  }();
  const std::size_t n = std::strlen(path);
  return n >= name.size() && strcasecmp(path + n - name.size(), name.c_str()) == 0;
}

// Times the journal's calls as they pass to the real environment.
class JournalMeter : public dos::EnvWrapper {
 public:
  JournalMeter() : EnvWrapper(dos::current_env()) {}
  double journal_seconds = 0;
  long syncs = 0;

  dos::Handle create_file(const char* p) override {
    if (!is_journal(p)) return EnvWrapper::create_file(p);
    const Timer t(*this);
    const dos::Handle h = EnvWrapper::create_file(p);
    journals_.insert(h);
    return h;
  }
  long write_file(dos::Handle h, const void* b, std::size_t n) override {
    if (!journals_.count(h)) return EnvWrapper::write_file(h, b, n);
    const Timer t(*this);
    return EnvWrapper::write_file(h, b, n);
  }
  long seek_file(dos::Handle h, std::uint32_t offset, dos::SeekFrom from) override {
    if (!journals_.count(h)) return EnvWrapper::seek_file(h, offset, from);
    const Timer t(*this);
    return EnvWrapper::seek_file(h, offset, from);
  }
  int sync_file(dos::Handle h) override {
    ++syncs;
    if (!journals_.count(h)) return EnvWrapper::sync_file(h);
    const Timer t(*this);
    return EnvWrapper::sync_file(h);
  }
  void close_file(dos::Handle h) override {
    if (!journals_.count(h)) return EnvWrapper::close_file(h);
    const Timer t(*this);
    journals_.erase(h);
    EnvWrapper::close_file(h);
  }
  int delete_file(const char* p) override {
    if (!is_journal(p)) return EnvWrapper::delete_file(p);
    const Timer t(*this);
    return EnvWrapper::delete_file(p);
  }
  int sync_directory(const char* p) override {
    ++syncs;
    const Timer t(*this);
    return EnvWrapper::sync_directory(p);
  }

 private:
  struct Timer {
    explicit Timer(JournalMeter& m) : meter(m), start(Clock::now()) {}
    ~Timer() {
      meter.journal_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    JournalMeter& meter;
    Clock::time_point start;
  };
  std::set<dos::Handle> journals_;
};

void report(benchmark::State& state, const JournalMeter& meter, double total_seconds) {
  const double n = static_cast<double>(state.iterations());
  state.counters["journal_ms"] = meter.journal_seconds * 1000 / n;
  state.counters["journal_share"] = total_seconds > 0 ? meter.journal_seconds / total_seconds : 0;
  state.counters["syncs"] = static_cast<double>(meter.syncs) / n;
}

void BM_RebuildUsersJournal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bench::BenchBoard board(n);
  JournalMeter meter;
  double total = 0;
  for (auto _ : state) {
    dos::ScopedEnv use(meter);
    const Clock::time_point start = Clock::now();
    if (!board.rebuild()) {
      state.SkipWithError("rebuild failed");
      break;
    }
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  report(state, meter, total);
}
BENCHMARK(BM_RebuildUsersJournal)->Arg(20000)->Arg(65000)->Unit(benchmark::kMillisecond);

// A board of `users` users (every tenth no longer in the USERS file), as
// many held files with three recipients each (one in eight expired, one
// recipient in ten no longer a user) and groups of five members.
tools::Board big_board(int users) {
  tools::Board b;
  const std::time_t now = std::time(nullptr);
  for (int i = 0; i < users; ++i) {
    tools::BoardUser u;
    char name[26];
    std::snprintf(name, sizeof name, "USER %05d", i);
    u.name = name;
    u.level_date = "240101";
    u.activity_date = "240301";
    if (i % 10 == 9) u.level = 0;  // gone from the board
    b.users.push_back(u);
  }
  auto name_of = [](int i) {
    char name[26];
    std::snprintf(name, sizeof name, "USER %05d", i);
    return std::string(name);
  };
  std::tm today{};
  const std::time_t t = now;
  localtime_r(&t, &today);
  const std::uint32_t today_number =
      std::uint32_t((today.tm_year + 1900) * 10000 + (today.tm_mon + 1) * 100 + today.tm_mday);
  for (int i = 0; i < users; ++i) {
    tools::BoardFile f;
    char name[24];  // room for any int
    std::snprintf(name, sizeof name, "F%07d.ZIP", i);
    f.name = name;
    f.uploader = name_of(i);
    f.expires = i % 8 == 0 ? 20000101u : today_number + 10000;
    for (int k = 1; k <= 3; ++k) f.recipients.push_back(name_of((i * 7 + k * 13) % users));
    b.files.push_back(f);
  }
  for (int g = 0; g < users / 5; ++g) {
    tools::BoardGroup group;
    group.name = "GROUP" + std::to_string(g);
    group.host = name_of(g * 5);
    for (int k = 0; k < 5; ++k) group.members.push_back(name_of(g * 5 + k));
    b.groups.push_back(group);
  }
  b.users_mtime = now;
  b.table_mtime = now - 2 * 86400;
  return b;
}

void BM_FullRunJournal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path root = fs::temp_directory_path() / ("vljournal." + std::to_string(::getpid()));
  const fs::path original = root / "original";
  const fs::path work = root / "work";
  fs::create_directories(original);
  std::string error;
  if (!tools::write_board(original.string(), big_board(n), error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  ::setenv("VLRESYNC_DRIVE_B", work.c_str(), 1);
  JournalMeter meter;
  double total = 0;
  const fs::path cwd = fs::current_path();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work);
    if (!tools::copy_board(original.string(), work.string(), error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    fs::current_path(work);
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    int status;
    {
      dos::ScopedEnv use(meter);
      bench::Quiet quiet;
      char name[] = "vlresync";
      char node[] = "1";
      char* argv[] = {name, node, nullptr};
      status = app::run(2, argv);
    }
    total += std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    fs::current_path(cwd);
    state.ResumeTiming();
    if (status != 0) {
      state.SkipWithError("the run failed");
      break;
    }
  }
  report(state, meter, total);
  fs::current_path(cwd);
  fs::remove_all(root);
}
BENCHMARK(BM_FullRunJournal)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
