// The failing environment: per kind of call a counter and at most one armed
// failure.
#include "tests/doubles/fault_env.h"

namespace doubles {

// Each override counts its call under one kind, or under two for a truncation or a time change,
// and hands it to the wrapped environment unless an armed failure is due. arm() turns "the nth
// from now" into an absolute counter value, and fire() counts the call and takes the arm off when
// the two meet. fails(), fails_transfer() and fails_either() turn that into a DOS error or a
// shortened transfer. A call that is to fail does not reach the wrapped environment, so its effect
// on the disk does not happen.
const char* op_name(Op op) {
  static const char* const names[] = {"open", "create", "read",    "write",    "seek",
                                      "sync", "delete", "find",    "lock",     "syncdir",
                                      "stat", "fstat",  "readdir", "truncate", "time"};
  // A kind added without its name stops the build here, since names are looked up by the kind's
  // number.
  static_assert(sizeof names / sizeof names[0] == static_cast<std::size_t>(Op::Count));
  int i = static_cast<int>(op);
  return i >= 0 && i < static_cast<int>(Op::Count) ? names[i] : "?";
}

// Counts on from the calls already made: with 5 writes counted, arming the 2nd stores 7, and the
// write that brings the counter to 7 is hit.
void FaultEnv::arm(Op op, long nth, int error, long short_count) {
  int i = static_cast<int>(op);
  if (i < 0 || i >= kOps) return;
  // The old arm goes before nth is looked at, which is how an nth of 0 disarms the kind.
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
  // The count goes up before the comparison, so an arm for the next call (calls so far plus 1)
  // meets this very call.
  ++calls_[i];
  Arm& a = arms_[i];
  if (a.at == 0 || calls_[i] != a.at) return nullptr;
  // Copied out before the slot is cleared: the arm fires once, yet the caller can still read it.
  // The pointer shows this arm until another one fires.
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
  // A short transfer is not a failure. The limit can only lower count, so a limit of 100 leaves a
  // request for 30 bytes as it is.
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
bool FaultEnv::fails_either(Op op, Op also) {
  // With a count of 0, an arm for a short write has nothing to shorten: it is used up and the call
  // goes on.
  std::size_t n = 0;
  const bool first = fails_transfer(op, n);
  const int code = dos::last_error();
  // Asked whatever the first answer was, so that both counters move on each call.
  const bool second = fails(also);
  // When both arms fire, the error of the second kind stands, having been set last.
  if (first && !second) dos::set_last_error(code);
  return first || second;
}

int FaultEnv::truncate_file(dos::Handle h, std::uint32_t length) {
  return fails_either(Op::Write, Op::Truncate) ? -1 : EnvWrapper::truncate_file(h, length);
}
int FaultEnv::set_file_modified(dos::Handle h, const dos::FileTime& t) {
  return fails_either(Op::Write, Op::Time) ? -1 : EnvWrapper::set_file_modified(h, t);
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

int FaultEnv::file_date_time(dos::Handle h, std::uint16_t& d, std::uint16_t& t) {
  return fails(Op::Fstat) ? -1 : EnvWrapper::file_date_time(h, d, t);
}
int FaultEnv::file_modified(dos::Handle h, dos::FileTime& t) {
  return fails(Op::Fstat) ? -1 : EnvWrapper::file_modified(h, t);
}
bool FaultEnv::directory_reachable(const char* p, std::string& host) {
  if (!fails(Op::Stat)) return EnvWrapper::directory_reachable(p, host);
  dos::host_path(p, host);  // what it would have resolved to, as a failing look gives
  return false;
}
dos::FileAttributes FaultEnv::file_attributes(const char* p) {
  return fails(Op::Stat) ? dos::FileAttributes{} : EnvWrapper::file_attributes(p);
}
bool FaultEnv::list_directory(const char* dir, std::vector<std::string>& names) {
  return fails(Op::ReadDir) ? false : EnvWrapper::list_directory(dir, names);
}
bool FaultEnv::read_directory(const char* dir, std::vector<dos::DirectoryEntry>& entries) {
  return fails(Op::ReadDir) ? false : EnvWrapper::read_directory(dir, entries);
}

}  // namespace doubles
