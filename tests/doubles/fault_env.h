// An environment that fails, or shortens, the N-th call of one kind, and
// counts the calls of every kind: install it with a dos::ScopedEnv.
//
//   doubles::FaultEnv faults;                     // over the installed one
//   dos::ScopedEnv use(faults);
//   faults.arm(doubles::Op::Write, 3, dos::kErrDiskFull);   // 3rd write fails
//   faults.arm(doubles::Op::Read, 1, 0, 100);     // next read moves <= 100 bytes
//   ... run ...  faults.calls(doubles::Op::Open)  // opens made since reset
#pragma once

#include <string>

#include "platform/env.h"

namespace doubles {

// Open counts open_shared, open_file and the open of a text append; Write
// counts truncate_file and set_file_modified too; Create
// counts create_file and create_new_file; Sync sync_file (not the sync inside a close); Find
// find_first; Lock the lock of a dos::RunLock; SyncDir sync_directory.
// The kinds after them single out calls that another kind counts too or
// that none counted before: Stat the look at a path by name
// (file_attributes, directory_reachable); Fstat the look at an open file
// (file_modified, file_date_time); ReadDir a directory listing
// (read_directory, list_directory); Truncate truncate_file; Time
// set_file_modified.  A truncation or a time change counts as a Write as
// well, and fails when either arm fires.
enum class Op {
  Open,
  Create,
  Read,
  Write,
  Seek,
  Sync,
  Delete,
  Find,
  Lock,
  SyncDir,
  Stat,
  Fstat,
  ReadDir,
  Truncate,
  Time,
  Count
};

const char* op_name(Op op);

class FaultEnv : public dos::EnvWrapper {
 public:
  explicit FaultEnv(dos::Env& target = dos::current_env()) : EnvWrapper(target) {}

  // The nth call of op from now on (1 = the next one) fails with DOS error
  // code `error` or, when short_count >= 0 (reads and writes only), moves at
  // most short_count bytes and succeeds.  One arm per op; arming again
  // replaces it, an nth below 1 disarms it.  It fires once.
  void arm(Op op, long nth, int error = dos::kErrAccessDenied, long short_count = -1);
  // The same with a system error number (EIO, ENOSPC) turned into its DOS code.
  void arm_errno(Op op, long nth, int err);

  // Disarm everything and zero the counters.
  void reset();

  // Calls of op since the last reset, counted whether armed or not.
  long calls(Op op) const;
  // Every kind with its count, "open 4 create 0 read 12 ...".
  std::string counts() const;

  dos::Handle open_shared(const char* p, int access, unsigned share) override;
  dos::Handle open_file(const char* p, int access) override;
  dos::Handle create_file(const char* p) override;
  dos::Handle create_new_file(const char* p) override;
  dos::Handle open_append(const char* p) override;
  long read_file(dos::Handle h, void* b, std::size_t n) override;
  long write_file(dos::Handle h, const void* b, std::size_t n) override;
  long seek_file(dos::Handle h, std::uint32_t offset, dos::SeekFrom from) override;
  int truncate_file(dos::Handle h, std::uint32_t length) override;
  int set_file_modified(dos::Handle h, const dos::FileTime& t) override;
  int sync_file(dos::Handle h) override;
  int delete_file(const char* p) override;
  int sync_directory(const char* p) override;
  bool find_first(const char* p) override;
  int lock_file(const char* p, bool create) override;
  int file_date_time(dos::Handle h, std::uint16_t& d, std::uint16_t& t) override;
  int file_modified(dos::Handle h, dos::FileTime& t) override;
  bool directory_reachable(const char* p, std::string& host) override;
  dos::FileAttributes file_attributes(const char* p) override;
  bool list_directory(const char* dir, std::vector<std::string>& names) override;
  bool read_directory(const char* dir, std::vector<dos::DirectoryEntry>& entries) override;

 private:
  struct Arm {
    long at = 0;  // counter value at which it fires; 0: not armed
    int error = 0;
    long short_count = -1;
  };
  static constexpr int kOps = static_cast<int>(Op::Count);

  // Counts the call; the arm that fires on it, disarmed, or nullptr.
  const Arm* fire(Op op);
  // Counts the call; true (error set) when it is to fail.
  bool fails(Op op);
  // For a transfer: true when it fails; otherwise count may be lowered.
  bool fails_transfer(Op op, std::size_t& count);
  // A call counted by two kinds: both counted, true when either arm fires.
  bool fails_either(Op op, Op also);

  long calls_[kOps] = {};
  Arm arms_[kOps] = {};
  Arm fired_;
};

}  // namespace doubles
