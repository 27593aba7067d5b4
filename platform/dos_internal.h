// What the units of the DOS layer share among themselves and nobody else
// uses: the DOS code of a failed path call, the append open of the text
// writer and the read views of the file handles.
#pragma once

#include <sys/stat.h>
#include <cerrno>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace dos::detail {

// DOS code for errno `err` of a call on host path `host`: a missing entry
// whose directory is missing too is "path not found" (3), not 2.
int path_error(int err, const std::string& host);

// The DOS code of a call that failed for another reason than the absence
// of what it names (errno neither ENOENT nor ENOTDIR): never a code that
// reads as "not found" (a loop of links, a name too long: 31).
int failure_error(int err);

// Whether errno `err` says that the entry asked for is not there.
inline bool absence_errno(int err) { return err == ENOENT || err == ENOTDIR; }

// Record `err` of a call on `host` as the last error.
void fail_path(int err, const std::string& host);

// Where the resolution of a DOS path stands after its start (drive, root
// or current directory) and the components taken so far.
struct PathWalk {
  std::string base;           // the host path so far (empty: the current directory)
  bool from_root = true;      // ".." may not climb above the start
  int depth = 0;              // components below the start
  bool parent_exists = true;  // no lookups below a missing directory
  bool base_stat = false;     // `st` is the lstat of `base` as it stands
  struct stat st {};
  int failure = 0;  // the DOS code when the resolution failed
};

// host_path for many DOS paths in a row, while nothing changes the
// directories they lie in: the directory part of a path (up to its last
// separator) is resolved once for the paths that follow with the same
// one, and the lookup that found the last component is kept.
class PathResolver {
 public:
  // host_path(dos_path, out).  When st is given it gets the lstat of out
  // that the resolution made (exact name found), or nullptr when it made
  // none; valid until the next call.  A quiet resolution leaves the last
  // error alone when it fails (and may run beside others).
  bool resolve(const char* dos_path, std::string& out, const struct stat** st = nullptr,
               bool quiet = false);

 private:
  std::string prefix_;  // the DOS directory part resolved last
  PathWalk directory_;  // where its resolution stood
  bool known_ = false;
  PathWalk walk_;
};

// A file of a batch of deletions: its host path and what lstat told of it.
struct DeleteTarget {
  std::string host;
  struct stat st {};
};

// Resolves the paths of a batch of deletions into targets (shared out over
// a few threads when there are many); true when the deletions may run side
// by side: each path names a file (no link, no directory, not missing)
// that no other path of the batch names, under any name.  The last error
// is left as it was.
bool plan_deletions(const char* const* dos_paths, std::size_t count,
                    std::vector<DeleteTarget>& targets);

// Open a file for appending, created (upper-cased) when missing, with the
// shared lock of a compatibility-mode open, through the installed
// environment.  kNoHandle with the error code set on failure.
Handle open_append(const char* dos_path);

// Wait `hundredths` on the time-of-day clock that now(context) reads,
// calling pause(context) between two readings.  Each step is taken modulo a
// day, so that midnight counts on; a clock set back ends the wait.
void wait_on_clock(unsigned hundredths, Time (*now)(void*), void (*pause)(void*), void* context);

// A read-only shared mapping of the first `limit` bytes of an open file.
// `size` is how far the file is known to reach: its size when the view was
// made, raised by the writes through the same handle.
struct ReadView {
  const unsigned char* base = nullptr;  // nullptr: no view
  std::size_t limit = 0;
  off_t size = 0;
};

// Maps the file of fd; false (view empty) when the system cannot.
bool view_open(int fd, std::size_t limit, ReadView& view);
void view_close(ReadView& view);
// True when count bytes at pos lie within the view and the known size.
bool view_covers(const ReadView& view, off_t pos, std::size_t count);
// Copies count bytes at pos (covered); false when the file turned out to
// be shorter, part of the bytes possibly copied.
bool view_copy(const ReadView& view, off_t pos, void* to, std::size_t count);
// Notes a write through the handle that ended at `end`.
void view_wrote(ReadView& view, off_t end);

}  // namespace dos::detail
