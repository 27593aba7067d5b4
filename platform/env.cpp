// The installed environment and the dos:: functions that hand their calls
// to it.  The POSIX environment is installed unless a scope says otherwise.
#include "platform/env.h"

#include <cerrno>

#include "platform/posix_env.h"

namespace dos {

namespace {

// Holds no data of its own: each override passes its arguments to the posix:: function of the same
// name and returns the result unchanged. A new pure virtual in Env needs an override here and in
// EnvWrapper before either can be instantiated.
class PosixEnv final : public Env {
 public:
  // The posix:: qualifier is needed here and in the overrides below: a bare open_shared would find
  // this member first and call itself without end.
  Handle open_shared(const char* p, int access, unsigned share) override {
    return posix::open_shared(p, access, share);
  }
  Handle open_file(const char* p, int access) override { return posix::open_file(p, access); }
  Handle create_file(const char* p) override { return posix::create_file(p); }
  Handle create_new_file(const char* p) override { return posix::create_new_file(p); }
  Handle open_append(const char* p) override { return posix::open_append(p); }
  long read_file(Handle h, void* b, std::size_t n) override { return posix::read_file(h, b, n); }
  long peek_file(Handle h, std::uint32_t offset, void* b, std::size_t n) override {
    return posix::peek_file(h, offset, b, n);
  }
  long write_file(Handle h, const void* b, std::size_t n) override {
    return posix::write_file(h, b, n);
  }
  long seek_file(Handle h, std::uint32_t offset, SeekFrom from) override {
    return posix::seek_file(h, offset, from);
  }
  bool map_reads(Handle h, std::uint32_t limit) override { return posix::map_reads(h, limit); }
  int truncate_file(Handle h, std::uint32_t length) override {
    return posix::truncate_file(h, length);
  }
  int sync_file(Handle h) override { return posix::sync_file(h); }
  // Replaces the loop of Env::sync_files, so a batch does not pass through the sync_file override
  // above.
  std::size_t sync_files(const Handle* h, std::size_t n) override {
    return posix::sync_files(h, n);
  }
  void close_file(Handle h) override { posix::close_file(h); }
  int delete_file(const char* p) override { return posix::delete_file(p); }
  // Replaces the loop of Env::delete_files in the same way; the outcome of each path comes back
  // only through errors.
  void delete_files(const char* const* p, std::size_t n, int* errors) override {
    posix::delete_files(p, n, errors);
  }
  int sync_directory(const char* p) override { return posix::sync_directory(p); }
  bool find_first(const char* p) override { return posix::find_first(p); }
  int file_date_time(Handle h, std::uint16_t& d, std::uint16_t& t) override {
    return posix::file_date_time(h, d, t);
  }
  int file_modified(Handle h, FileTime& t) override { return posix::file_modified(h, t); }
  int set_file_modified(Handle h, const FileTime& t) override {
    return posix::set_file_modified(h, t);
  }
  Date system_date() override { return posix::system_date(); }
  Time system_time() override { return posix::system_time(); }
  void wait_hundredths(unsigned n) override { posix::wait_hundredths(n); }
  bool directory_reachable(const char* p, std::string& host) override {
    return posix::directory_reachable(p, host);
  }
  FileAttributes file_attributes(const char* p) override { return posix::file_attributes(p); }
  bool apply_file_attributes(const char* p, const FileAttributes& a) override {
    return posix::apply_file_attributes(p, a);
  }
  int lock_file(const char* p, bool create) override { return posix::lock_file(p, create); }
  void unlock_file(int lock) override { posix::unlock_file(lock); }
  bool list_directory(const char* dir, std::vector<std::string>& names) override {
    return posix::list_directory(dir, names);
  }
  bool read_directory(const char* dir, std::vector<DirectoryEntry>& entries) override {
    return posix::read_directory(dir, entries);
  }
  bool make_private_directory(std::string& host_dir) override {
    return posix::make_private_directory(host_dir);
  }
  bool copy_file(const char* p, const std::string& host_target) override {
    return posix::copy_file(p, host_target);
  }
  void remove_private_directory(const std::string& host_dir) override {
    posix::remove_private_directory(host_dir);
  }
};

// Not owned, and written only by ScopedEnv. It is a plain pointer without a lock, so a scope has
// to begin and end while no other thread is making dos:: calls.
Env* g_installed = nullptr;  // nullptr: the default

}  // namespace

// Goes on after a failure, so each path is tried and errors needs room for count entries. With
// three paths of which the second fails with code 2, errors ends as 0, 2, 0. The call to
// delete_file is virtual, which is how a derived environment sees each deletion.
void Env::delete_files(const char* const* dos_paths, std::size_t count, int* errors) {
  for (std::size_t i = 0; i < count; ++i) {
    if (delete_file(dos_paths[i]) == 0)
      errors[i] = 0;
    else
      errors[i] = last_error() != 0 ? last_error() : kErrGeneralFailure;
  }
}

// The result is also the index of the handle that failed, when it is less than count. With four
// handles of which the third fails, it returns 2 and handles[3] is never tried. The bound is
// tested before the handle is read, so a count of 0 touches nothing and returns 0.
std::size_t Env::sync_files(const Handle* handles, std::size_t count) {
  std::size_t synced = 0;
  while (synced < count && sync_file(handles[synced]) == 0) ++synced;
  return synced;
}

// Built on the first call, not at program start, so code that runs during static initialisation of
// another unit can already use it.
Env& default_env() {
  static PosixEnv env;
  return env;
}

// Looked up again for each dos:: call, so a change of scope takes effect with the very next one. A
// handle goes to whatever environment is installed when it is used, not to the one that opened it.
Env& current_env() { return g_installed != nullptr ? *g_installed : default_env(); }

// The initialiser saves the old pointer before the body overwrites it. A saved nullptr is valid
// and brings back the default.
ScopedEnv::ScopedEnv(Env& env) : previous_(g_installed) { g_installed = &env; }
// Scopes must end in the reverse order of their start. If A were destroyed before a later B, B
// would then put A's environment back after A's scope had ended.
ScopedEnv::~ScopedEnv() { g_installed = previous_; }

Handle open_shared(const char* dos_path, int access, unsigned share) {
  return current_env().open_shared(dos_path, access, share);
}
Handle open_file(const char* dos_path, int access) {
  return current_env().open_file(dos_path, access);
}
Handle create_file(const char* dos_path) { return current_env().create_file(dos_path); }
Handle create_new_file(const char* dos_path) { return current_env().create_new_file(dos_path); }
long read_file(Handle h, void* buffer, std::size_t count) {
  return current_env().read_file(h, buffer, count);
}

long peek_file(Handle h, std::uint32_t offset, void* buffer, std::size_t count) {
  return current_env().peek_file(h, offset, buffer, count);
}
long write_file(Handle h, const void* buffer, std::size_t count) {
  return current_env().write_file(h, buffer, count);
}
bool map_reads(Handle h, std::uint32_t limit) { return current_env().map_reads(h, limit); }
long seek_file(Handle h, std::uint32_t offset, SeekFrom from) {
  return current_env().seek_file(h, offset, from);
}
int truncate_file(Handle h, std::uint32_t length) { return current_env().truncate_file(h, length); }
int sync_file(Handle h) { return current_env().sync_file(h); }
// The batch is handed over whole, not looped over here, so that the environment decides how to
// carry it out.
std::size_t sync_files(const Handle* handles, std::size_t count) {
  return current_env().sync_files(handles, count);
}
void close_file(Handle h) { current_env().close_file(h); }
int delete_file(const char* dos_path) { return current_env().delete_file(dos_path); }
void delete_files(const char* const* dos_paths, std::size_t count, int* errors) {
  current_env().delete_files(dos_paths, count, errors);
}
int sync_directory(const char* dos_path) { return current_env().sync_directory(dos_path); }
bool find_first(const char* dos_path) { return current_env().find_first(dos_path); }

bool is_absence(int code) {
  return code == kErrNoMoreFiles || code == kErrFileNotFound || code == kErrPathNotFound;
}

// Three outcomes: kNone only for a code that proves absence, kUntold when the search failed
// otherwise and the file may exist. Only the latter prints a message, and the last error still
// holds the code afterwards.
Presence look_for_file(const char* dos_path) {
  if (current_env().find_first(dos_path)) return Presence::kFile;
  const int code = last_error();
  if (is_absence(code)) return Presence::kNone;
  report_file_error("look for", dos_path, code);
  return Presence::kUntold;
}

// The code comes as an argument, and the last error is put back at the end because building and
// printing the message may change it. A caller can therefore report first and still read
// last_error() afterwards.
void report_file_error(const char* doing, const char* dos_path, int code) {
  const int kept = last_error();
  errf("%s: cannot %s %s: %s\n", program_invocation_short_name, doing,
       shown_host_path(dos_path).c_str(), error_reason(code));
  set_last_error(kept);
}
int file_date_time(Handle h, std::uint16_t& date, std::uint16_t& time) {
  return current_env().file_date_time(h, date, time);
}
int file_modified(Handle h, FileTime& time) { return current_env().file_modified(h, time); }
int set_file_modified(Handle h, const FileTime& time) {
  return current_env().set_file_modified(h, time);
}
Date system_date() { return current_env().system_date(); }
Time system_time() { return current_env().system_time(); }
// What the console holds is written before the program waits.
void wait_hundredths(unsigned hundredths) {
  // Done here and not in the environment, so it holds for whichever one is installed; a direct
  // call to Env::wait_hundredths does not flush.
  console_flush();
  current_env().wait_hundredths(hundredths);
}

bool directory_reachable(const char* dos_path, std::string& host) {
  return current_env().directory_reachable(dos_path, host);
}
FileAttributes file_attributes(const char* dos_path) {
  return current_env().file_attributes(dos_path);
}
bool apply_file_attributes(const char* dos_path, const FileAttributes& a) {
  return current_env().apply_file_attributes(dos_path, a);
}
bool list_directory(const char* dos_dir, std::vector<std::string>& names) {
  return current_env().list_directory(dos_dir, names);
}
bool read_directory(const char* dos_dir, std::vector<DirectoryEntry>& entries) {
  return current_env().read_directory(dos_dir, entries);
}
bool make_private_directory(std::string& host_dir) {
  return current_env().make_private_directory(host_dir);
}
bool copy_file(const char* dos_path, const std::string& host_target) {
  return current_env().copy_file(dos_path, host_target);
}
void remove_private_directory(const std::string& host_dir) {
  current_env().remove_private_directory(host_dir);
}

Handle open_append(const char* dos_path) { return current_env().open_append(dos_path); }

namespace detail {
// The dos:: qualifier keeps this from calling itself: inside detail, the bare name would find this
// function first.
Handle open_append(const char* dos_path) { return dos::open_append(dos_path); }
}  // namespace detail

}  // namespace dos
