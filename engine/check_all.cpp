// `vlcdb check`: every pass in order, the passes of each record type's
// files beside those of the others.
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/check_passes.h"

namespace engine::check {
namespace {

// At most this many threads at a time (the calling one aside).
constexpr std::size_t kMaxThreads = 4;

// The data and key file passes of each record type, run once the type's
// files are in (the two passes of one type after one another: the key file
// pass rests on what the data file pass learnt), and what they find told
// at the end in check_all's order, as if they had run one after another:
// the dictionary, every data file, every key file, the sets.  The passes
// only read the snapshot, and each tells a report of its own.  With a
// snapshot to let go of, the bytes of each file go as soon as no pass
// needs them: a key file's after its pass, a data file's after its type's
// passes when it is in no set, else after the sets.
class TypePasses {
 public:
  TypePasses(const Snapshot& s, const Report& target, std::uint64_t thread_from,
             Snapshot* let_go = nullptr)
      : s_(s), let_go_(let_go), thread_from_(thread_from) {
    const std::size_t n = std::size_t(s.record_count());
    types_.resize(n);
    failures_.resize(n);
    for (std::size_t t = 0; t < n; ++t) {
      data_.push_back(Report::held_for(target));
      keys_.push_back(Report::held_for(target));
    }
  }
  TypePasses(const TypePasses&) = delete;
  TypePasses& operator=(const TypePasses&) = delete;
  ~TypePasses() { join(); }

  // Record type t's two files are in the snapshot, and stay as they are
  // until finish.
  void start(int t) {
    const std::size_t i = std::size_t(t);
    const std::uint64_t bytes = s_.data_files[i].bytes.size() + s_.key_files[i].bytes.size();
    static const unsigned processors = std::thread::hardware_concurrency();
    if (bytes >= thread_from_ && processors > 1) {
      if (threads_.size() - joined_ >= kMaxThreads) threads_[joined_++].join();
      try {
        threads_.emplace_back([this, t] { run(t); });
        return;
      } catch (const std::system_error&) {
        // No thread to be had: the calling one runs them.
      }
    }
    later_.push_back(t);
  }

  // What the passes found, told to r in order; then the sets.  An
  // exception that ended a pass ends the check where it would have ended
  // it: told after what came before it.
  void finish(Report& r) {
    for (int t : later_) run(t);
    join();
    check_dictionary(s_, r);
    for (std::size_t t = 0; t < types_.size(); ++t) {
      data_[t].pass_to(r);
      if (failures_[t].in_data) std::rethrow_exception(failures_[t].error);
    }
    for (std::size_t t = 0; t < types_.size(); ++t) {
      keys_[t].pass_to(r);
      if (failures_[t].error) std::rethrow_exception(failures_[t].error);
    }
    check_sets(s_, types_, r);
    if (let_go_ != nullptr)
      for (FileBytes& f : let_go_->data_files) Bytes().swap(f.bytes);
  }

 private:
  struct Failure {
    std::exception_ptr error;
    bool in_data = false;  // else in the key file pass
  };

  void run(int t) {
    const std::size_t i = std::size_t(t);
    try {
      types_[i] = check_data_file(s_, t, data_[i]);
    } catch (...) {
      failures_[i] = Failure{std::current_exception(), true};
      return;
    }
    try {
      check_key_file(s_, t, types_[i], keys_[i]);
    } catch (...) {
      failures_[i] = Failure{std::current_exception(), false};
    }
    if (let_go_ == nullptr) return;
    Bytes().swap(let_go_->key_files[i].bytes);
    const engine::RecordDesc& d = s_.records[i];
    if (d.member_ref_count == 0 && d.owner_ref_count == 0)
      Bytes().swap(let_go_->data_files[i].bytes);
  }

  void join() {
    for (; joined_ < threads_.size(); ++joined_) threads_[joined_].join();
  }

  const Snapshot& s_;
  Snapshot* let_go_;
  std::uint64_t thread_from_;
  std::vector<TypeState> types_;
  std::vector<Report> data_, keys_;
  std::vector<Failure> failures_;
  std::vector<int> later_;
  std::vector<std::thread> threads_;
  std::size_t joined_ = 0;
};

}  // namespace

void check_all(const Snapshot& s, Report& r, std::uint64_t thread_from) {
  TypePasses passes(s, r, thread_from);
  for (int t = 0; t < s.record_count(); ++t) passes.start(t);
  passes.finish(r);
}

bool load_and_check(const std::string& dir, const std::string& dict, Snapshot& out, Report& r,
                    std::string& reason, int* dos_code, std::uint64_t thread_from) {
  if (!load_catalog(dir, dict, out, reason, dos_code)) return false;
  const std::size_t n = std::size_t(out.record_count());
  out.data_files.assign(n, FileBytes{});
  out.key_files.assign(n, FileBytes{});
  TypePasses passes(out, r, thread_from, &out);
  for (int t = 0; t < out.record_count(); ++t) {
    out.data_files[std::size_t(t)] = read_table_file(dir, out, t, engine::FileKind::kData);
    out.key_files[std::size_t(t)] = read_table_file(dir, out, t, engine::FileKind::kKey);
    passes.start(t);
  }
  passes.finish(r);
  return true;
}

}  // namespace engine::check
