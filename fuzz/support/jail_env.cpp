/*
 * Path checks sit in front of the wrapped environment's file calls: a path is made absolute,
 * compared with the root and the private directories, and only then passed on. inside() decides
 * for DOS paths, while copy targets and private directories arrive as host paths and are tested
 * directly. A private directory counts from its making to its removal, so copies into it must fall
 * between the two.
 */
#include "fuzz/support/jail_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fuzzing {

namespace {

// The error stream as the program got it, taken before the fuzzer closes
// the one of its runs (-close_fd_mask): the fuzzer's log.
const int g_report_fd = ::dup(2);

// Works on the text alone, so the path need not exist: "/w/a/../b/" becomes "/w/b".
std::string absolute_normal(const std::string& host) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(host, ec).lexically_normal().string();
  // within() takes the empty string as outside, so a failure here never admits a path.
  if (ec) return std::string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs;
}

bool within(const std::string& abs, const std::string& dir) {
  // The added "/" keeps siblings out: for dir "/w", "/w/a" matches and "/wx" does not.
  return !abs.empty() && (abs == dir || abs.compare(0, dir.size() + 1, dir + "/") == 0);
}

bool exists(const std::string& host) {
  struct stat st;
  // lstat looks at a link itself, so a dangling link counts as existing.
  return ::lstat(host.c_str(), &st) == 0;
}

bool exists_as_file(const std::string& host) {
  struct stat st;
  return ::lstat(host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// Callers rely on this not returning: some go straight on to code that needs the check to have
// passed.
void JailEnv::escape(const char* call, const char* path, const std::string& abs) const {
  const std::string line =
      std::string("file call ") + call + " left the board: " + path + " -> " + abs + "\n";
  const int fd = g_report_fd >= 0 ? g_report_fd : 2;
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // A failed write ends the loop, so the abort is still reached.
    if (n <= 0) break;
    done += std::size_t(n);
  }
  std::abort();
}

bool JailEnv::host_inside(const std::string& abs) const {
  if (within(abs, root_)) return true;
  return std::any_of(private_dirs_.begin(), private_dirs_.end(),
                     [&](const std::string& d) { return within(abs, d); });
}

bool JailEnv::inside(const char* dos_path, const char* call, Call kind) {
  std::string host;
  if (!dos::host_path(dos_path, host)) return true;  // fails by itself
  const std::string abs = absolute_normal(host);
  if (host_inside(abs)) return true;
  // Deleting a missing file outside is no change, so under RefuseReads it is refused rather than
  // fatal.
  const bool changes = kind == Call::Changes || (kind == Call::ChangesExisting && exists(host)) ||
                       (kind == Call::ChangesExistingFile && exists_as_file(host));
  if (changes || escape_ == Escape::Abort) escape(call, dos_path, abs);
  dos::set_last_error(dos::kErrAccessDenied);
  return false;
}

dos::Handle JailEnv::open_shared(const char* p, int access, unsigned share) {
  const Call kind = access == dos::kReadOnly ? Call::Looks : Call::ChangesExistingFile;
  return inside(p, "open_shared", kind) ? EnvWrapper::open_shared(p, access, share)
                                        : dos::kNoHandle;
}
dos::Handle JailEnv::open_file(const char* p, int access) {
  const Call kind = access == dos::kReadOnly ? Call::Looks : Call::ChangesExistingFile;
  return inside(p, "open_file", kind) ? EnvWrapper::open_file(p, access) : dos::kNoHandle;
}
dos::Handle JailEnv::create_file(const char* p) {
  return inside(p, "create_file", Call::Changes) ? EnvWrapper::create_file(p) : dos::kNoHandle;
}
dos::Handle JailEnv::create_new_file(const char* p) {
  return inside(p, "create_new_file", Call::Changes) ? EnvWrapper::create_new_file(p)
                                                     : dos::kNoHandle;
}
dos::Handle JailEnv::open_append(const char* p) {
  return inside(p, "open_append", Call::Changes) ? EnvWrapper::open_append(p) : dos::kNoHandle;
}
int JailEnv::delete_file(const char* p) {
  return inside(p, "delete_file", Call::ChangesExistingFile) ? EnvWrapper::delete_file(p) : -1;
}
int JailEnv::sync_directory(const char* p) {
  return inside(p, "sync_directory", Call::Looks) ? EnvWrapper::sync_directory(p) : -1;
}
int JailEnv::lock_file(const char* p, bool create) {
  // Locking a file that exists changes nothing in it; making one does.
  std::string host;
  // Tested before the wrapped call, which may itself make the file.
  const bool makes = create && dos::host_path(p, host) && !exists(host);
  return inside(p, "lock_file", makes ? Call::Changes : Call::Looks)
             ? EnvWrapper::lock_file(p, create)
             : -1;
}
dos::FileAttributes JailEnv::file_attributes(const char* p) {
  // A refusal gives default attributes, as the POSIX function does for a path it cannot stat.
  return inside(p, "file_attributes", Call::Looks) ? EnvWrapper::file_attributes(p)
                                                   : dos::FileAttributes{};
}
bool JailEnv::apply_file_attributes(const char* p, const dos::FileAttributes& a) {
  // Directories count here too, since a mode change works on them.
  return inside(p, "apply_file_attributes", Call::ChangesExisting)
             ? EnvWrapper::apply_file_attributes(p, a)
             : false;
}
bool JailEnv::make_private_directory(std::string& host_dir) {
  if (!EnvWrapper::make_private_directory(host_dir)) return false;
  // Normalising drops the trailing "/" that the POSIX function adds, so removal finds the same
  // text.
  private_dirs_.push_back(absolute_normal(host_dir));
  return true;
}
bool JailEnv::copy_file(const char* p, const std::string& host_target) {
  if (!inside(p, "copy_file", Call::Looks)) return false;
  const std::string abs = absolute_normal(host_target);
  // Fatal in both modes, since a copy always writes its target.
  if (!host_inside(abs)) escape("copy_file", host_target.c_str(), abs);
  return EnvWrapper::copy_file(p, host_target);
}
void JailEnv::remove_private_directory(const std::string& host_dir) {
  const std::string abs = absolute_normal(host_dir);
  const auto made = std::find(private_dirs_.begin(), private_dirs_.end(), abs);
  // Needs an exact entry: a subdirectory, or a second removal, ends the run.
  if (made == private_dirs_.end()) escape("remove_private_directory", host_dir.c_str(), abs);
  private_dirs_.erase(made);
  EnvWrapper::remove_private_directory(host_dir);
}

}  // namespace fuzzing
