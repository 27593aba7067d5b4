// DOS file services on POSIX descriptors: the handle table, opens with
// sharing modes as whole-file open-file-description locks, create, transfer,
// seek, close, delete, find first and the date and time words.
//
// Positions.  Each handle keeps its own file position, and reads and writes
// transfer at it with pread and pwrite, so that a seek to an offset from the
// start is only a store: the engine seeks before every page and slot it
// moves.  A seek from the end asks the system for the end.  The handle of a
// text append leaves the position to the system (O_APPEND writes at the end
// whatever the position says).
//
// Sharing modes.  Every open takes a lock on the whole file through its own
// open file description (F_OFD_SETLK), so that opens contend whether they
// come from this process or another one, and the lock goes with the close.
// Deny-none, compatibility, deny-write and the opens without a sharing mode
// take a shared lock; deny-read-write and deny-read an exclusive one.  A
// conflicting lock fails the open with 32 (sharing violation).  An exclusive
// lock needs a descriptor open for writing: a read-only open that asks for
// one is made read-write underneath (writes through the handle are still
// refused); when the file may not be opened for writing at all, the open
// falls back to a read-only descriptor with the shared lock, which still
// keeps exclusive openers out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_internal.h"
#include "platform/posix_env.h"

namespace dos {

namespace {

// DOS code for an access code outside 0..2 or a sharing mode above 0x40.
constexpr int kErrInvalidAccess = 12;

struct Slot {
  int fd = -1;
  bool can_read = false;
  bool can_write = false;
  bool written = false;   // synced to disk at the close
  bool append = false;    // O_APPEND: the system keeps the position
  off_t pos = 0;          // position of the next transfer, unless append
  detail::ReadView view;  // reads served from a mapping, if any
};

constexpr int kMaxHandles = 256;
Slot g_slots[kMaxHandles];

Slot* slot_of(Handle h) {
  if (h < 1 || h > kMaxHandles || g_slots[h - 1].fd < 0) {
    set_last_error(kErrBadHandle);
    return nullptr;
  }
  return &g_slots[h - 1];
}

// The status of an open file; false (error set) when it cannot be had.
bool stat_of(Handle h, struct stat& st) {
  Slot* s = slot_of(h);
  if (s == nullptr) return false;
  if (::fstat(s->fd, &st) != 0) {
    set_last_error(dos_error_from_errno(errno));
    return false;
  }
  return true;
}

// Takes ownership of fd: a handle for it, or kNoHandle (fd closed) when the
// table is full.
Handle register_fd(int fd, bool can_read, bool can_write, bool append = false) {
  for (int i = 0; i < kMaxHandles; ++i) {
    if (g_slots[i].fd >= 0) continue;
    g_slots[i] = Slot{fd, can_read, can_write, false, append, 0, {}};
    return i + 1;
  }
  ::close(fd);
  set_last_error(kErrTooManyOpenFiles);
  return kNoHandle;
}

// 0, or the DOS code of the failure: 32 when another open holds a
// conflicting lock.
int lock_whole_file(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however far the file grows
  fl.l_pid = 0;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  if (errno == EAGAIN || errno == EACCES) return kErrSharingViolation;
  return dos_error_from_errno(errno);
}

// open(2) of a regular file; -1 with errno set.  Directories and other
// non-files fail with EISDIR; O_NONBLOCK keeps a FIFO from hanging the open
// (and is taken off again, unless the descriptor is only held for its lock).
// With O_NOFOLLOW a symbolic link in the file's place fails with EACCES:
// the board's own files are opened only where they stand.
int open_regular(const std::string& host, int flags, mode_t mode = 0, bool lock_only = false) {
  int fd;
  do {
    fd = ::open(host.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP && (flags & O_NOFOLLOW) != 0) errno = EACCES;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  if (lock_only) return fd;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

bool write_refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The open behind open_shared and open_file.  An own file (a file of the
// board that the program writes) is opened without following a link.
Handle open_existing(const char* dos_path, int access, unsigned share, bool own) {
  if (access < kReadOnly || access > kReadWrite) {
    set_last_error(kErrInvalidAccess);
    return kNoHandle;
  }
  const int follow = own ? O_NOFOLLOW : 0;
  share &= kShareModeBits;
  if (share > kShareDenyNone) {
    set_last_error(kErrInvalidAccess);
    return kNoHandle;
  }
  std::string host;
  if (!host_path(dos_path, host)) return kNoHandle;

  bool exclusive = share == kShareDenyReadWrite || share == kShareDenyRead;
  short lock = exclusive ? F_WRLCK : F_RDLCK;
  // Write-only access still reads underneath: a shared lock needs it.
  int fd = open_regular(host, (access == kReadOnly && !exclusive ? O_RDONLY : O_RDWR) | follow);
  if (fd < 0 && access == kReadOnly && exclusive && write_refused(errno)) {
    fd = open_regular(host, O_RDONLY | follow);
    lock = F_RDLCK;
  }
  if (fd < 0) {
    detail::fail_path(errno, host);
    return kNoHandle;
  }
  if (int code = lock_whole_file(fd, lock)) {
    ::close(fd);
    set_last_error(code);
    return kNoHandle;
  }
  return register_fd(fd, access != 1, access != kReadOnly);
}

// Bytes moved by one transfer loop; -1 when nothing moved and it failed.
template <typename Io>
long transfer(int fd, std::size_t count, Io io) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = io(fd, done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_last_error(dos_error_from_errno(errno));
      if (done == 0) return -1;
      break;
    }
    if (n == 0) break;
    done += std::size_t(n);
  }
  return long(done);
}

std::size_t clamp_count(std::size_t count) {
  return count > std::size_t(LONG_MAX) ? std::size_t(LONG_MAX) : count;
}

// The deletion of the entry at host path `host`, whose lstat is `st`: 0,
// or the DOS code of the failure.  Only the file is touched (not the last
// error), so that deletions of different files may run side by side.
int delete_entry(const std::string& host, const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return kErrAccessDenied;
  // Any open through this layer holds a lock on the file; an exclusive one
  // of our own is granted only when there is none.  Held across the unlink,
  // so that no open slips in between.  A file that may not be opened for
  // writing is refused (5), as DOS refuses a read-only file.
  const int fd = open_regular(host, O_RDWR, 0, true);
  if (fd < 0) return detail::path_error(errno, host);
  if (const int code = lock_whole_file(fd, F_WRLCK)) {
    ::close(fd);
    return code;
  }
  const int rc = ::unlink(host.c_str());
  const int err = errno;
  // The close frees the file's blocks, the larger part of a deletion's time.
  ::close(fd);
  return rc != 0 ? detail::path_error(err, host) : 0;
}

// From this many files on, a batch of deletions may be shared out.
constexpr std::size_t kShareOutFrom = 64;
constexpr std::size_t kFilesPerWorker = 32;
// The threads that look the files of a batch up, and that delete them.  A
// deletion waits on the device for the most part (the close frees the
// file's blocks, and a file system that discards freed blocks waits for
// each discard), so that more deletions waiting side by side end sooner:
// in paired nights of 2,141 deletions, 12 threads beat 8 by about 6% of the
// whole night and 8 beat 4 by 6-12%, where 15 did no better than 8.
constexpr unsigned kLookupWorkers = 4;
constexpr unsigned kDeleteWorkers = 12;

// work(from, to) for the ranges of [0, count), one range a thread, on as
// many threads as the count is worth (the calling one among them), at most
// max_workers and no more than the processors.
template <typename Work>
void share_out(std::size_t count, unsigned max_workers, const Work& work) {
  static const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  unsigned workers = std::min(max_workers, processors);
  workers =
      unsigned(std::min<std::size_t>(workers, std::max<std::size_t>(1, count / kFilesPerWorker)));
  const std::size_t each = (count + workers - 1) / workers;
  std::vector<std::thread> helpers;
  helpers.reserve(workers);
  std::size_t from = each;  // the calling thread takes the first range
  for (; from < count; from += each) {
    const std::size_t to = std::min(count, from + each);
    try {
      helpers.emplace_back([&work, from, to] { work(from, to); });
    } catch (const std::system_error&) {
      break;  // fewer hands: the calling thread takes the rest
    }
  }
  work(0, std::min(count, each));
  if (from < count) work(from, count);
  for (std::thread& t : helpers) t.join();
}

// The deletions of a batch run side by side, each with the checks, lock
// and unlink of delete_file, when the batch is one that plan_deletions
// passes; false, nothing done, when it is not.
bool delete_independent(const char* const* dos_paths, std::size_t count, int* errors) {
  std::vector<detail::DeleteTarget> targets;
  if (!detail::plan_deletions(dos_paths, count, targets)) return false;
  share_out(count, kDeleteWorkers, [&targets, errors](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      errors[i] = delete_entry(targets[i].host, targets[i].st);
  });
  int last = last_error();
  for (std::size_t i = 0; i < count; ++i)
    if (errors[i] != 0) last = errors[i];
  set_last_error(last);
  return true;
}

}  // namespace

namespace posix {

Handle open_shared(const char* dos_path, int access, unsigned share) {
  return open_existing(dos_path, access, share, (share & kOwnFile) != 0);
}

Handle open_file(const char* dos_path, int access) {
  return open_existing(dos_path, access, kShareCompat, access != kReadOnly);
}

namespace {

// A file made under a shared lock, never through a link: `exclusive` fails
// on whatever stands under the name; otherwise a regular file there is
// locked first and cut after, so that one held exclusively elsewhere is left
// as it is.
Handle create_locked(const char* dos_path, bool exclusive) {
  std::string host;
  if (!host_path(dos_path, host)) return kNoHandle;
  const int fd = open_regular(host, O_RDWR | O_CREAT | O_NOFOLLOW | (exclusive ? O_EXCL : 0), 0666);
  if (fd < 0) {
    detail::fail_path(errno, host);
    return kNoHandle;
  }
  if (int code = lock_whole_file(fd, F_RDLCK)) {
    ::close(fd);
    set_last_error(code);
    return kNoHandle;
  }
  if (!exclusive && ::ftruncate(fd, 0) != 0) {
    set_last_error(dos_error_from_errno(errno));
    ::close(fd);
    return kNoHandle;
  }
  return register_fd(fd, true, true);
}

}  // namespace

Handle create_new_file(const char* dos_path) { return create_locked(dos_path, true); }

Handle create_file(const char* dos_path) { return create_locked(dos_path, false); }

long read_file(Handle h, void* buffer, std::size_t count) {
  unsigned long n = clamp_count(count);
  Slot* s = slot_of(h);
  if (s == nullptr) return -1;
  if (!s->can_read) {
    set_last_error(kErrAccessDenied);
    return -1;
  }
  char* p = static_cast<char*>(buffer);
  const off_t pos = s->pos;
  if (detail::view_covers(s->view, pos, n) && detail::view_copy(s->view, pos, p, n)) {
    s->pos += off_t(n);
    return long(n);
  }
  long moved = transfer(s->fd, n, [p, pos](int fd, std::size_t at, std::size_t len) {
    return ::pread(fd, p + at, len, pos + off_t(at));
  });
  if (moved > 0) s->pos += moved;
  return moved;
}

long peek_file(Handle h, std::uint32_t offset, void* buffer, std::size_t count) {
  Slot* s = slot_of(h);
  if (s == nullptr || !s->can_read) return -1;
  const unsigned long n = clamp_count(count);
  char* p = static_cast<char*>(buffer);
  const off_t pos = off_t(offset);
  if (detail::view_covers(s->view, pos, n) && detail::view_copy(s->view, pos, p, n)) return long(n);
  return transfer(s->fd, n, [p, pos](int fd, std::size_t at, std::size_t len) {
    return ::pread(fd, p + at, len, pos + off_t(at));
  });
}

long write_file(Handle h, const void* buffer, std::size_t count) {
  unsigned long n = clamp_count(count);
  Slot* s = slot_of(h);
  if (s == nullptr) return -1;
  if (!s->can_write) {
    set_last_error(kErrAccessDenied);
    return -1;
  }
  const char* p = static_cast<const char*>(buffer);
  long moved;
  if (s->append) {
    moved = transfer(s->fd, n, [p](int fd, std::size_t at, std::size_t len) {
      return ::write(fd, p + at, len);
    });
  } else {
    const off_t pos = s->pos;
    moved = transfer(s->fd, n, [p, pos](int fd, std::size_t at, std::size_t len) {
      return ::pwrite(fd, p + at, len, pos + off_t(at));
    });
    if (moved > 0) {
      s->pos += moved;
      detail::view_wrote(s->view, s->pos);
    }
  }
  if (moved > 0) s->written = true;
  return moved;
}

long seek_file(Handle h, std::uint32_t offset, SeekFrom from) {
  Slot* s = slot_of(h);
  if (s == nullptr) return -1;
  // From the start every 32-bit offset is a valid position of a regular
  // file that off_t holds: no need to ask the system.
  if (from == SeekFrom::Start && !s->append) {
    if (sizeof(off_t) < 8 && offset > 0x7FFFFFFFu) {  // as lseek refuses it
      set_last_error(dos_error_from_errno(EINVAL));
      return -1;
    }
    s->pos = off_t(offset);
    return long(offset);
  }
  // From the end the offset is signed, as DOS takes it.
  off_t pos = from == SeekFrom::Start ? ::lseek(s->fd, off_t(offset), SEEK_SET)
                                      : ::lseek(s->fd, off_t(std::int32_t(offset)), SEEK_END);
  if (pos < 0) {
    set_last_error(dos_error_from_errno(errno));
    return -1;
  }
  s->pos = pos;
  return long(pos);
}

bool map_reads(Handle h, std::uint32_t limit) {
  Slot* s = slot_of(h);
  if (s == nullptr || !s->can_read || s->append) return false;
  if (s->view.base != nullptr) return true;
  return detail::view_open(s->fd, limit, s->view);
}

int truncate_file(Handle h, std::uint32_t length) {
  Slot* s = slot_of(h);
  if (s == nullptr) return -1;
  if (!s->can_write || s->append) {
    set_last_error(kErrAccessDenied);
    return -1;
  }
  if (::ftruncate(s->fd, off_t(length)) != 0) {
    set_last_error(dos_error_from_errno(errno));
    return -1;
  }
  s->written = true;
  // A view must not reach past the new end.
  if (s->view.base != nullptr && s->view.size > off_t(length)) s->view.size = off_t(length);
  return 0;
}

// fsync, not fdatasync: the programs rely on a file's modification time (a
// time given back by a rollback, a table's time at its commit, which the
// next run compares), and only fsync promises the time to the disk.
int sync_file(Handle h) {
  Slot* s = slot_of(h);
  if (s == nullptr) return -1;
  if (::fsync(s->fd) != 0) {
    set_last_error(dos_error_from_errno(errno));
    return -1;
  }
  s->written = false;
  return 0;
}

// The syncs run side by side, one thread a file past the first (the calling
// thread takes that one), so that the file system can take several files'
// data to the disk in one of its commits instead of one commit each.  The
// threads touch only their descriptors and their own result; the slots and
// the last error are the calling thread's.
std::size_t sync_files(const Handle* handles, std::size_t count) {
  constexpr std::size_t kSideBySide = 8;
  std::size_t usable = 0;  // the handles before the first that is no open file
  while (usable < count && slot_of(handles[usable]) != nullptr) ++usable;
  std::size_t done = 0;
  int failed_errno = 0;
  std::size_t failed_at = usable;
  while (done < usable && failed_at == usable) {
    const std::size_t n = std::min(kSideBySide, usable - done);
    int errs[kSideBySide] = {};
    std::vector<std::thread> helpers;
    helpers.reserve(n);
    std::size_t k = 1;
    for (; k < n; ++k) {
      const int fd = slot_of(handles[done + k])->fd;
      try {
        helpers.emplace_back([fd, &err = errs[k]] { err = ::fsync(fd) != 0 ? errno : 0; });
      } catch (const std::system_error&) {
        break;  // fewer hands: the calling thread takes the rest
      }
    }
    errs[0] = ::fsync(slot_of(handles[done])->fd) != 0 ? errno : 0;
    for (std::size_t j = k; j < n; ++j)
      errs[j] = ::fsync(slot_of(handles[done + j])->fd) != 0 ? errno : 0;
    for (std::thread& t : helpers) t.join();
    for (std::size_t j = 0; j < n && failed_at == usable; ++j) {
      if (errs[j] != 0) {
        failed_at = done + j;
        failed_errno = errs[j];
      }
    }
    done += n;
  }
  for (std::size_t i = 0; i < failed_at; ++i) slot_of(handles[i])->written = false;
  // Else the error is the bad handle's, that the count above left.
  if (failed_at < usable) set_last_error(dos_error_from_errno(failed_errno));
  return failed_at;
}

int sync_directory(const char* dos_path) {
  std::string host;
  if (!host_path(dos_path, host)) return -1;
  int fd;
  do {
    fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    detail::fail_path(errno, host);
    return -1;
  }
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    set_last_error(dos_error_from_errno(err));
    return -1;
  }
  return 0;
}

void close_file(Handle h) {
  if (h < 1 || h > kMaxHandles || g_slots[h - 1].fd < 0) return;
  Slot& s = g_slots[h - 1];
  // A close commits what was written, as far as the disk is concerned too.
  if (s.written) ::fsync(s.fd);
  detail::view_close(s.view);
  ::close(s.fd);
  s = Slot{};
}

int delete_file(const char* dos_path) {
  std::string host;
  const struct stat* found = nullptr;
  detail::PathResolver resolver;
  if (!resolver.resolve(dos_path, host, &found)) return -1;
  struct stat st;
  if (found != nullptr) {
    st = *found;  // the lookup that found the name has just made it
  } else if (::lstat(host.c_str(), &st) != 0) {
    detail::fail_path(errno, host);
    return -1;
  }
  if (const int code = delete_entry(host, st)) {
    set_last_error(code);
    return -1;
  }
  return 0;
}

void delete_files(const char* const* dos_paths, std::size_t count, int* errors) {
  if (count >= kShareOutFrom && delete_independent(dos_paths, count, errors)) return;
  for (std::size_t i = 0; i < count; ++i)
    errors[i] = delete_file(dos_paths[i]) == 0 ? 0 : last_error();
}

bool find_first(const char* dos_path) {
  std::string host;
  if (!host_path(dos_path, host)) return false;
  struct stat st;
  if (::stat(host.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return true;
    set_last_error(kErrNoMoreFiles);
    return false;
  }
  // Only a missing entry (or a missing directory on the way) is "not
  // found"; any other failure tells nothing of the file.
  const int err = errno;
  if (!detail::absence_errno(err)) {
    set_last_error(detail::failure_error(err));
    return false;
  }
  int code = detail::path_error(ENOENT, host);
  set_last_error(code == kErrFileNotFound ? kErrNoMoreFiles : code);
  return false;
}

int file_date_time(Handle h, std::uint16_t& date, std::uint16_t& time) {
  struct stat st;
  if (!stat_of(h, st)) return -1;
  std::time_t t = st.st_mtime;
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) {
    set_last_error(kErrGeneralFailure);
    return -1;
  }
  int year = tm.tm_year + 1900;
  if (year < 1980) {  // before the DOS epoch: its first moment
    date = (1 << 5) | 1;
    time = 0;
  } else if (year > 2107) {  // past the last year a date word holds
    date = std::uint16_t((127 << 9) | (12 << 5) | 31);
    time = std::uint16_t((23 << 11) | (59 << 5) | 29);
  } else {
    date = std::uint16_t(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    time = std::uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  }
  return 0;
}

int file_modified(Handle h, FileTime& time) {
  struct stat st;
  if (!stat_of(h, st)) return -1;
  time.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  time.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return 0;
}

int set_file_modified(Handle h, const FileTime& time) {
  Slot* s = slot_of(h);
  if (s == nullptr) return -1;
  if (time.nanoseconds > 999999999u) {
    set_last_error(kErrInvalidData);
    return -1;
  }
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;  // the access time as it is
  times[1].tv_sec = static_cast<std::time_t>(time.seconds);
  times[1].tv_nsec = static_cast<long>(time.nanoseconds);
  if (::futimens(s->fd, times) != 0) {
    set_last_error(dos_error_from_errno(errno));
    return -1;
  }
  s->written = true;  // a close makes the time durable, as it does a write
  return 0;
}

Handle open_append(const char* dos_path) {
  std::string host;
  if (!host_path(dos_path, host)) return kNoHandle;
  const int fd = open_host_append(host.c_str());
  if (fd < 0) {
    detail::fail_path(errno, host);
    return kNoHandle;
  }
  if (int code = lock_whole_file(fd, F_RDLCK)) {
    ::close(fd);
    set_last_error(code);
    return kNoHandle;
  }
  return register_fd(fd, false, true, true);
}

}  // namespace posix

// A message file or a log may be a link that the sysop laid to a file
// elsewhere: an existing file is opened through it.  A missing one is
// created only in its own place: a link that leads nowhere is not followed
// to make a file at its end.  Either way the file must be a regular one.
int open_host_append(const char* host_path) {
  const std::string host = host_path != nullptr ? host_path : "";
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = open_regular(host, O_RDWR | O_APPEND);
    if (fd >= 0 || errno != ENOENT) break;
    fd = open_regular(host, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 || errno != EEXIST) break;
    errno = ENOENT;  // made meanwhile by another task, or a link to nowhere
  }
  return fd;
}

namespace detail {

// When the batch passes, a file's deletion changes neither how another
// path of it resolves (a file is no directory on the way to another, and
// takes no name from another that differs in letter case only) nor what
// another deletion meets (no two open or lock one file), and the batch ends
// as the deletions one after another in its order would: the same files
// gone, the same result for each, the last error that of the last failure.
bool plan_deletions(const char* const* dos_paths, std::size_t count,
                    std::vector<DeleteTarget>& targets) {
  targets.assign(count, DeleteTarget{});
  std::atomic<bool> refused{false};
  share_out(count, kLookupWorkers, [&](std::size_t from, std::size_t to) {
    PathResolver resolver;  // each range resolves its own directory parts
    for (std::size_t i = from; i < to && !refused.load(std::memory_order_relaxed); ++i) {
      DeleteTarget& t = targets[i];
      const struct stat* found = nullptr;
      bool file = resolver.resolve(dos_paths[i], t.host, &found, true);
      if (file && found != nullptr)
        t.st = *found;
      else if (file)
        file = ::lstat(t.host.c_str(), &t.st) == 0;
      if (!file || !S_ISREG(t.st.st_mode)) refused.store(true, std::memory_order_relaxed);
    }
  });
  if (refused.load()) return false;
  std::vector<std::pair<dev_t, ino_t>> files(count);
  for (std::size_t i = 0; i < count; ++i) files[i] = {targets[i].st.st_dev, targets[i].st.st_ino};
  std::sort(files.begin(), files.end());
  return std::adjacent_find(files.begin(), files.end()) == files.end();
}

}  // namespace detail
}  // namespace dos
