// What deleting many held files costs: a directory of small files, as the
// nightly run leaves them for its commit, deleted one call a file and as
// one batch.  Counter per iteration: files deleted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace {

namespace fs = std::filesystem;

// Keeps each file under two names: a host path below root_ for creating it, and a B: path for
// deleting it through the dos layer, with VLRESYNC_DRIVE_B tying the two together.
class HeldFiles {
 public:
  explicit HeldFiles(int count)
      : root_(fs::temp_directory_path() / ("vldelete." + std::to_string(::getpid()))) {
    // Clears whatever an earlier process with the same id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_ / "HELD");
    ::setenv("VLRESYNC_DRIVE_B", root_.c_str(), 1);
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "F%07d.ZIP", i);
      names_.push_back(name);
      paths_.push_back("B:\\HELD\\" + names_.back());
    }
    // Taken only once paths_ is complete, because growing the vector could invalidate the c_str()
    // pointers.
    for (const std::string& p : paths_) pointers_.push_back(p.c_str());
    // One slot for each path, for the batch call to fill.
    errors_.resize(paths_.size());
  }
  ~HeldFiles() { fs::remove_all(root_); }

  // Has to run before each timed pass, since the pass deletes the files.
  void make() {
    for (const std::string& n : names_) std::ofstream(root_ / "HELD" / n) << "held file";
  }
  std::size_t count() const { return paths_.size(); }
  const char* const* paths() const { return pointers_.data(); }
  int* errors() { return errors_.data(); }

 private:
  fs::path root_;
  std::vector<std::string> names_;
  std::vector<std::string> paths_;
  std::vector<const char*> pointers_;
  std::vector<int> errors_;
};

void BM_DeleteOneByOne(benchmark::State& state) {
  HeldFiles files(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Creating the files stays outside the timing.
    state.PauseTiming();
    files.make();
    state.ResumeTiming();
    for (std::size_t i = 0; i < files.count(); ++i) dos::delete_file(files.paths()[i]);
  }
  state.counters["files"] = double(files.count());
}
// Real time is used so that waiting on the file system counts, not just processor time.
BENCHMARK(BM_DeleteOneByOne)->Arg(2143)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeleteBatch(benchmark::State& state) {
  HeldFiles files(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    files.make();
    state.ResumeTiming();
    // Takes the whole list in a single call, on the same files as the loop above, so the two
    // results compare directly.
    dos::delete_files(files.paths(), files.count(), files.errors());
  }
  state.counters["files"] = double(files.count());
}
BENCHMARK(BM_DeleteBatch)->Arg(2143)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
