// The environment: every file, clock and wait service of the DOS layer as
// one replaceable object.  The dos:: functions of platform/dos.h are the
// interface that the engine and the programs call; each of them hands its
// call to the environment installed at that moment, which is the POSIX one
// unless a test has installed another (a ScopedEnv).  Paths passed in are
// DOS paths, as the dos:: functions take them; an environment resolves
// them with dos::host_path.
//
// Contracts are those of the dos:: function of the same name.  Every
// failing call sets the DOS last-error code.
//
// Left outside on purpose: the resolution of DOS paths to host paths
// (dos::host_path, and the held directory's judgement whether it resolves
// to the host's root), which only looks names up and changes nothing, and
// which every environment itself relies on; the current directory, which
// relative DOS paths are taken from in every environment; the run's "time
// taken", a span of real time on the host's monotonic clock that a faked
// time of day could not give; and the run log that an operator asks for
// with --log, a host file of the operator's beside the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace dos {

class Env {
 public:
  virtual ~Env() = default;

  virtual Handle open_shared(const char* dos_path, int access, unsigned share) = 0;
  virtual Handle open_file(const char* dos_path, int access) = 0;
  virtual Handle create_file(const char* dos_path) = 0;
  virtual Handle create_new_file(const char* dos_path) = 0;
  // The open of a text append: created when missing, every write at the end.
  virtual Handle open_append(const char* dos_path) = 0;
  virtual long read_file(Handle h, void* buffer, std::size_t count) = 0;
  // A read at an absolute offset that leaves the position alone.
  virtual long peek_file(Handle h, std::uint32_t offset, void* buffer, std::size_t count) = 0;
  virtual long write_file(Handle h, const void* buffer, std::size_t count) = 0;
  virtual long seek_file(Handle h, std::uint32_t offset, SeekFrom from) = 0;
  virtual bool map_reads(Handle h, std::uint32_t limit) = 0;
  virtual int truncate_file(Handle h, std::uint32_t length) = 0;
  virtual int sync_file(Handle h) = 0;
  // As many sync_file calls, in the order given, up to the first that
  // fails.  This one makes exactly those calls (an environment that counts
  // or fails them sees each one); the POSIX environment runs them side by
  // side.
  virtual std::size_t sync_files(const Handle* handles, std::size_t count);
  virtual void close_file(Handle h) = 0;
  virtual int delete_file(const char* dos_path) = 0;
  // As many delete_file calls, in the order given; errors[i] gets 0 or the
  // code that the failing call left.  This one makes exactly those calls
  // (an environment that counts or fails them sees each one); the POSIX
  // environment may run them side by side where the outcome is the same.
  virtual void delete_files(const char* const* dos_paths, std::size_t count, int* errors);
  virtual int sync_directory(const char* dos_path) = 0;
  virtual bool find_first(const char* dos_path) = 0;
  virtual int file_date_time(Handle h, std::uint16_t& date, std::uint16_t& time) = 0;
  virtual int file_modified(Handle h, FileTime& time) = 0;
  virtual int set_file_modified(Handle h, const FileTime& time) = 0;
  virtual Date system_date() = 0;
  virtual Time system_time() = 0;
  virtual void wait_hundredths(unsigned hundredths) = 0;

  // Board administration (the run lock, directories, file modes, the
  // private copy of a database).  lock_file gives a token for unlock_file,
  // or -1: the exclusive lock of a RunLock on the file.
  virtual bool directory_reachable(const char* dos_path, std::string& host) = 0;
  virtual FileAttributes file_attributes(const char* dos_path) = 0;
  virtual bool apply_file_attributes(const char* dos_path, const FileAttributes& a) = 0;
  virtual int lock_file(const char* dos_path, bool create) = 0;
  virtual void unlock_file(int lock) = 0;
  virtual bool list_directory(const char* dos_dir, std::vector<std::string>& names) = 0;
  virtual bool read_directory(const char* dos_dir, std::vector<DirectoryEntry>& entries) = 0;
  virtual bool make_private_directory(std::string& host_dir) = 0;
  virtual bool copy_file(const char* dos_path, const std::string& host_target) = 0;
  virtual void remove_private_directory(const std::string& host_dir) = 0;
};

// The POSIX environment, what the programs always run on.
Env& default_env();

// The environment installed now.
Env& current_env();

// Installs an environment for its lifetime and puts back the one before.
// Scopes nest; the environment must outlive the scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env& env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

// An environment that hands every call to another one: the base of the
// environments that change a few calls and pass the rest on.  A batch of
// deletions goes through its own delete_file, one call a file, so that a
// wrapper that changes delete_file sees every deletion; a batch of syncs
// through its own sync_file likewise.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() { return target_; }

  Handle open_shared(const char* p, int access, unsigned share) override {
    return target_.open_shared(p, access, share);
  }
  Handle open_file(const char* p, int access) override { return target_.open_file(p, access); }
  Handle create_file(const char* p) override { return target_.create_file(p); }
  Handle create_new_file(const char* p) override { return target_.create_new_file(p); }
  Handle open_append(const char* p) override { return target_.open_append(p); }
  long read_file(Handle h, void* b, std::size_t n) override { return target_.read_file(h, b, n); }
  long peek_file(Handle h, std::uint32_t offset, void* b, std::size_t n) override {
    return target_.peek_file(h, offset, b, n);
  }
  long write_file(Handle h, const void* b, std::size_t n) override {
    return target_.write_file(h, b, n);
  }
  long seek_file(Handle h, std::uint32_t offset, SeekFrom from) override {
    return target_.seek_file(h, offset, from);
  }
  bool map_reads(Handle h, std::uint32_t limit) override { return target_.map_reads(h, limit); }
  int truncate_file(Handle h, std::uint32_t length) override {
    return target_.truncate_file(h, length);
  }
  int sync_file(Handle h) override { return target_.sync_file(h); }
  void close_file(Handle h) override { target_.close_file(h); }
  int delete_file(const char* p) override { return target_.delete_file(p); }
  int sync_directory(const char* p) override { return target_.sync_directory(p); }
  bool find_first(const char* p) override { return target_.find_first(p); }
  int file_date_time(Handle h, std::uint16_t& d, std::uint16_t& t) override {
    return target_.file_date_time(h, d, t);
  }
  int file_modified(Handle h, FileTime& t) override { return target_.file_modified(h, t); }
  int set_file_modified(Handle h, const FileTime& t) override {
    return target_.set_file_modified(h, t);
  }
  Date system_date() override { return target_.system_date(); }
  Time system_time() override { return target_.system_time(); }
  void wait_hundredths(unsigned n) override { target_.wait_hundredths(n); }
  bool directory_reachable(const char* p, std::string& host) override {
    return target_.directory_reachable(p, host);
  }
  FileAttributes file_attributes(const char* p) override { return target_.file_attributes(p); }
  bool apply_file_attributes(const char* p, const FileAttributes& a) override {
    return target_.apply_file_attributes(p, a);
  }
  int lock_file(const char* p, bool create) override { return target_.lock_file(p, create); }
  void unlock_file(int lock) override { target_.unlock_file(lock); }
  bool list_directory(const char* dir, std::vector<std::string>& names) override {
    return target_.list_directory(dir, names);
  }
  bool read_directory(const char* dir, std::vector<DirectoryEntry>& entries) override {
    return target_.read_directory(dir, entries);
  }
  bool make_private_directory(std::string& host_dir) override {
    return target_.make_private_directory(host_dir);
  }
  bool copy_file(const char* p, const std::string& host_target) override {
    return target_.copy_file(p, host_target);
  }
  void remove_private_directory(const std::string& host_dir) override {
    target_.remove_private_directory(host_dir);
  }

 private:
  Env& target_;
};

}  // namespace dos
