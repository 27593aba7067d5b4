// Board administration services: error words for lines naming host paths,
// the drive variable of a path, directory checks, the mode and group of a
// replaced file, the run lock, and the private copy of a database.  What
// touches files goes through the installed environment; the POSIX
// environment's part is in namespace posix below.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_internal.h"
#include "platform/env.h"
#include "platform/posix_env.h"

namespace dos {

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// p must not be null. The second character is read only after a letter, so an empty string is not
// read past its end.
bool has_drive(const char* p) {
  char letter = ascii_upper(p[0]);
  return letter >= 'A' && letter <= 'Z' && p[1] == ':';
}

// Tries again when a signal interrupts the open. The added flags keep the descriptor from programs
// started later and keep a terminal device from becoming the controlling terminal.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Goes on after partial writes and interruptions. A write that takes nothing counts as a failure,
// or the loop would never end.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

}  // namespace

const char* error_reason(int code) {
  switch (code) {
    case 0:
      return "no error";
    case kErrFileNotFound:
      return "file not found";
    case kErrPathNotFound:
      return "path not found, or not a directory";
    case kErrTooManyOpenFiles:
      return "too many open files";
    case kErrAccessDenied:
      return "access denied";
    case kErrInvalidDrive:
      return "the drive has no mapping";
    case kErrNoMoreFiles:
      return "file not found";
    case kErrWriteFault:
      return "write fault";
    case kErrReadFault:
      return "read fault";
    case kErrSharingViolation:
      return "another task has it open";
    case kErrLockViolation:
      return "another task has it locked";
    case kErrSharingBufferExceeded:
      return "no locks left";
    case kErrDiskFull:
      return "no space left on the device";
    case kErrFileExists:
      return "file exists";
    case kErrGeneralFailure:
      return "input/output error, or no reader on the pipe";
    default:
      return "input/output error";
  }
}

// For messages, so it gives something to show even on failure: the DOS path as it came when it has
// no mapping, the relative host path when the current directory can't be told. In "/srv", "./DATA"
// is shown as "/srv/DATA".
std::string shown_host_path(const char* dos_path) {
  std::string host;
  if (!host_path(dos_path, host)) return dos_path;
  if (!host.empty() && host[0] == '/') return host;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return host;
  std::string dir = cwd;
  if (host == ".") return dir;
  if (host.rfind("./", 0) == 0) host.erase(0, 2);
  return dir == "/" ? "/" + host : dir + "/" + host;
}

// The final X is only a place for the letter: "b:\DATA" gives VLRESYNC_DRIVE_B. A null path or one
// without a drive gives an empty string.
std::string drive_variable(const char* dos_path) {
  if (dos_path == nullptr || !has_drive(dos_path)) return std::string();
  std::string var = "VLRESYNC_DRIVE_X";
  var.back() = ascii_upper(dos_path[0]);
  return var;
}

RunLock::~RunLock() { release(); }

// The lock held before is given up first, even if the new one then fails; one object holds at most
// one lock.
bool RunLock::try_lock(const char* dos_path, bool create) {
  release();
  fd_ = current_env().lock_file(dos_path, create);
  return fd_ >= 0;
}

// Only a lock held by another is worth waiting for; other errors return at once. Twenty attempts
// have nineteen pauses of 10 hundredths between them, so the pauses add up to about 1.9 seconds.
bool RunLock::lock_waiting(const char* dos_path, bool create) {
  constexpr int kAttempts = 20;
  constexpr unsigned kPauseHundredths = 10;
  for (int attempt = 1;; ++attempt) {
    if (try_lock(dos_path, create)) return true;
    if (last_error() != kErrSharingViolation || attempt == kAttempts) return false;
    wait_hundredths(kPauseHundredths);
  }
}

// Setting fd_ to -1 lets the destructor run after an explicit release without unlocking a
// descriptor number that may since belong to another file.
void RunLock::release() {
  if (fd_ < 0) return;
  current_env().unlock_file(fd_);
  fd_ = -1;
}

namespace posix {

// On failure host is empty only when the path has no mapping; otherwise it holds the path tried,
// for the caller to use.
bool directory_reachable(const char* dos_path, std::string& host) {
  host.clear();
  if (!host_path(dos_path, host)) {
    host.clear();
    return false;
  }
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    // A missing last component is ENOENT too, but as a directory was asked for it is reported as a
    // path error, not as a missing file.
    set_last_error(errno == ENOENT || errno == ENOTDIR ? kErrPathNotFound
                                                       : dos_error_from_errno(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    set_last_error(kErrPathNotFound);
    return false;
  }
  // Search permission is enough to reach files by name; permission to list the directory is not
  // asked for.
  if (::access(host.c_str(), X_OK) != 0) {
    set_last_error(kErrAccessDenied);
    return false;
  }
  return true;
}

// Whatever is not a regular file that can be examined gives the default attributes, with no error
// returned.
FileAttributes file_attributes(const char* dos_path) {
  FileAttributes a;
  std::string host;
  struct stat st;
  if (!host_path(dos_path, host) || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return a;
  a.known = true;
  // Keeps the permission, set-ID and sticky bits and drops the file type, which chmod does not
  // take.
  a.mode = unsigned(st.st_mode & 07777);
  a.group = unsigned(st.st_gid);
  return a;
}

bool apply_file_attributes(const char* dos_path, const FileAttributes& a) {
  // Attributes that were never read leave the file as it is, and that counts as success.
  if (!a.known) return true;
  std::string host;
  if (!host_path(dos_path, host)) return false;
  // The group first: a change of group may clear the set-group-ID bit.
  // Only the file's owner in the group, or root, may give it; else the
  // group stays the creator's.
  if (::chown(host.c_str(), uid_t(-1), gid_t(a.group)) != 0) {
    // not allowed: keep the new file's group
  }
  if (::chmod(host.c_str(), mode_t(a.mode)) != 0) {
    set_last_error(dos_error_from_errno(errno));
    return false;
  }
  return true;
}

// The run lock is an exclusive flock of the lock file, which any
// descriptor may take, one open only for reading too: the lock works
// whoever made the file and whatever its mode.  When the file can be
// opened for writing, the exclusive open-file-description lock that
// earlier versions took is held as well, so that a run of either kind
// keeps the other out.  The file is opened only where it stands (no link
// followed), and only when it is a regular file; a FIFO never blocks.
int lock_file(const char* dos_path, bool create) {
  std::string host;
  if (!host_path(dos_path, host)) return -1;
  const int where = O_NOFOLLOW | O_NONBLOCK;
  int fd = open_retrying(host.c_str(), O_RDWR | where | (create ? O_CREAT : 0), 0666);
  bool writable = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    fd = open_retrying(host.c_str(), O_RDONLY | where);
  }
  if (fd < 0) {
    detail::fail_path(errno == ELOOP ? EACCES : errno, host);
    return -1;
  }
  struct stat st;
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    const int code = stated ? kErrAccessDenied : detail::failure_error(errno);
    ::close(fd);
    set_last_error(code);
    return -1;
  }
  auto refuse = [fd](int err) {
    const int code =
        err == EWOULDBLOCK || err == EACCES ? kErrSharingViolation : dos_error_from_errno(err);
    ::close(fd);
    set_last_error(code);
    return -1;
  };
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return refuse(errno);
  if (writable) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return refuse(errno);
  }
  return fd;
}

// Closing the descriptor drops the lock; the lock file itself stays on disk.
void unlock_file(int lock) {
  if (lock >= 0) ::close(lock);
}

bool list_directory(const char* dos_dir, std::vector<std::string>& names) {
  names.clear();
  std::vector<DirectoryEntry> entries;
  if (!posix::read_directory(dos_dir, entries)) return false;
  std::string host;
  if (!host_path(dos_dir, host)) return false;
  for (const DirectoryEntry& e : entries) {
    bool file = e.kind == DirectoryEntry::Kind::kFile;
    if (e.kind == DirectoryEntry::Kind::kUntold) {
      struct stat st;
      if (::stat((host + "/" + e.name).c_str(), &st) == 0) {
        file = S_ISREG(st.st_mode);
      } else if (!detail::absence_errno(errno)) {
        set_last_error(detail::failure_error(errno));
        names.clear();
        return false;
      }
    }
    if (file) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return true;
}

bool read_directory(const char* dos_dir, std::vector<DirectoryEntry>& entries) {
  entries.clear();
  std::string host;
  if (!host_path(dos_dir, host)) return false;
  DIR* d = ::opendir(host.c_str());
  if (d == nullptr) {
    detail::fail_path(errno, host);
    return false;
  }
  // readdir ends the listing with nullptr both at its end and when the read
  // fails: only errno tells the two apart.
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err == 0) return true;
      entries.clear();
      set_last_error(detail::failure_error(err));
      return false;
    }
    DirectoryEntry entry;
    entry.name = e->d_name;
    if (entry.name == "." || entry.name == "..") continue;
    if (e->d_type == DT_REG)
      entry.kind = DirectoryEntry::Kind::kFile;
    else if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN)
      entry.kind = DirectoryEntry::Kind::kOther;
    entries.push_back(std::move(entry));
  }
}

bool make_private_directory(std::string& host_dir) {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over, so the directory's name stays valid if the current directory
  // changes.
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/vlresync.XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a buffer it may change, ended by
  // a null.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    set_last_error(dos_error_from_errno(errno));
    return false;
  }
  // The "/" at the end lets a file name be appended directly.
  host_dir = std::string(buf.data()) + "/";
  return true;
}

bool copy_file(const char* dos_path, const std::string& host_target) {
  std::string host;
  if (!host_path(dos_path, host)) return false;
  // Without touching the access time where the system lets us.
  // A FIFO must not hang the open: its type is looked at below.
  int in = open_retrying(host.c_str(), O_RDONLY | O_NOATIME | O_NONBLOCK);
  if (in < 0 && errno == EPERM) in = open_retrying(host.c_str(), O_RDONLY | O_NONBLOCK);
  if (in < 0) {
    detail::fail_path(errno, host);
    return false;
  }
  struct stat st;
  int out = -1;
  bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  // The copy is made as a new file where nothing stands: no existing file
  // is cut, no link followed, no FIFO or device written into.
  if (ok) out = open_retrying(host_target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  ok = ok && out >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = write_all(out, buf, std::size_t(n));
  }
  if (ok) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ::futimens(out, times) == 0;
  }
  if (!ok) set_last_error(errno != 0 ? dos_error_from_errno(errno) : kErrWriteFault);
  if (out >= 0 && ::close(out) != 0) ok = false;
  ::close(in);
  return ok;
}

void remove_private_directory(const std::string& host_dir) {
  if (host_dir.empty()) return;
  if (DIR* d = ::opendir(host_dir.c_str())) {
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    ::closedir(d);
    // The names were gathered first so that deleting does not disturb the reading. unlink does not
    // remove subdirectories; if one is there, rmdir fails and the directory stays.
    for (const std::string& n : names) ::unlink((host_dir + "/" + n).c_str());
  }
  ::rmdir(host_dir.c_str());
}

}  // namespace posix

}  // namespace dos
