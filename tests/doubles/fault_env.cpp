// The failing environment: per kind of call a counter and at most one armed
// failure.
#include "tests/doubles/fault_env.h"

namespace doubles {

const char* op_name(Op op) {
  static const char* const names[] = {"open", "create", "read", "write", "seek",
                                      "sync", "delete", "find", "lock",  "syncdir"};
  int i = static_cast<int>(op);
  return i >= 0 && i < static_cast<int>(Op::Count) ? names[i] : "?";
}

void FaultEnv::arm(Op op, long nth, int error, long short_count) {
  int i = static_cast<int>(op);
  if (i < 0 || i >= kOps) return;
  arms_[i] = Arm{};
  if (nth < 1) return;
  arms_[i] = Arm{calls_[i] + nth, error, short_count};
}

void FaultEnv::arm_errno(Op op, long nth, int err) { arm(op, nth, dos::dos_error_from_errno(err)); }

void FaultEnv::reset() {
  for (int i = 0; i < kOps; ++i) {
    calls_[i] = 0;
    arms_[i] = Arm{};
  }
}

long FaultEnv::calls(Op op) const {
  int i = static_cast<int>(op);
  return i >= 0 && i < kOps ? calls_[i] : 0;
}

std::string FaultEnv::counts() const {
  std::string text;
  for (int i = 0; i < kOps; ++i) {
    if (!text.empty()) text += ' ';
    text += op_name(static_cast<Op>(i));
    text += ' ';
    text += std::to_string(calls_[i]);
  }
  return text;
}

const FaultEnv::Arm* FaultEnv::fire(Op op) {
  int i = static_cast<int>(op);
  ++calls_[i];
  Arm& a = arms_[i];
  if (a.at == 0 || calls_[i] != a.at) return nullptr;
  fired_ = a;
  a = Arm{};
  return &fired_;
}

bool FaultEnv::fails(Op op) {
  const Arm* a = fire(op);
  if (a == nullptr) return false;
  dos::set_last_error(a->error);
  return true;
}

bool FaultEnv::fails_transfer(Op op, std::size_t& count) {
  const Arm* a = fire(op);
  if (a == nullptr) return false;
  if (a->short_count >= 0) {
    if (static_cast<std::size_t>(a->short_count) < count)
      count = static_cast<std::size_t>(a->short_count);
    return false;
  }
  dos::set_last_error(a->error);
  return true;
}

dos::Handle FaultEnv::open_shared(const char* p, int access, unsigned share) {
  return fails(Op::Open) ? dos::kNoHandle : EnvWrapper::open_shared(p, access, share);
}
dos::Handle FaultEnv::open_file(const char* p, int access) {
  return fails(Op::Open) ? dos::kNoHandle : EnvWrapper::open_file(p, access);
}
dos::Handle FaultEnv::create_file(const char* p) {
  return fails(Op::Create) ? dos::kNoHandle : EnvWrapper::create_file(p);
}
dos::Handle FaultEnv::create_new_file(const char* p) {
  return fails(Op::Create) ? dos::kNoHandle : EnvWrapper::create_new_file(p);
}
dos::Handle FaultEnv::open_append(const char* p) {
  return fails(Op::Open) ? dos::kNoHandle : EnvWrapper::open_append(p);
}
long FaultEnv::read_file(dos::Handle h, void* b, std::size_t n) {
  return fails_transfer(Op::Read, n) ? -1 : EnvWrapper::read_file(h, b, n);
}
long FaultEnv::write_file(dos::Handle h, const void* b, std::size_t n) {
  return fails_transfer(Op::Write, n) ? -1 : EnvWrapper::write_file(h, b, n);
}
long FaultEnv::seek_file(dos::Handle h, std::uint32_t offset, dos::SeekFrom from) {
  return fails(Op::Seek) ? -1 : EnvWrapper::seek_file(h, offset, from);
}
int FaultEnv::truncate_file(dos::Handle h, std::uint32_t length) {
  std::size_t n = 0;
  return fails_transfer(Op::Write, n) ? -1 : EnvWrapper::truncate_file(h, length);
}
int FaultEnv::set_file_modified(dos::Handle h, const dos::FileTime& t) {
  std::size_t n = 0;
  return fails_transfer(Op::Write, n) ? -1 : EnvWrapper::set_file_modified(h, t);
}
int FaultEnv::sync_file(dos::Handle h) { return fails(Op::Sync) ? -1 : EnvWrapper::sync_file(h); }
int FaultEnv::delete_file(const char* p) {
  return fails(Op::Delete) ? -1 : EnvWrapper::delete_file(p);
}
int FaultEnv::sync_directory(const char* p) {
  return fails(Op::SyncDir) ? -1 : EnvWrapper::sync_directory(p);
}
bool FaultEnv::find_first(const char* p) {
  return fails(Op::Find) ? false : EnvWrapper::find_first(p);
}

int FaultEnv::lock_file(const char* p, bool create) {
  return fails(Op::Lock) ? -1 : EnvWrapper::lock_file(p, create);
}

}  // namespace doubles
