// DOS path -> host path: separators, drive letters mapped through the
// environment, rooted paths, and the case-blind lookup of each component.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool same_ignoring_case(const char* a, const std::string& b) {
  std::size_t i = 0;
  for (; a[i] != '\0' && i < b.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return a[i] == '\0' && i == b.size();
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The name under which `name` exists in `dir` without regard to ASCII letter
// case; when several do, the lowest in byte order, so that the choice never
// depends on the order of the directory.  Empty when none exists.  False
// (errno set) when the directory cannot be read, or its read fails part of
// the way: a name may then be there unseen.  A directory that is gone is
// one that holds no name.
bool find_ignoring_case(const std::string& dir, const std::string& name, std::string& best) {
  best.clear();
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return detail::absence_errno(errno);
  int err = 0;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    if (!same_ignoring_case(e->d_name, name)) continue;
    if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
  }
  ::closedir(d);
  if (err == 0) return true;
  best.clear();
  errno = err;
  return false;
}

// The directory the components hang from: a mapped drive, the root or the
// current directory (empty base, giving a relative host path).  p moves
// past a drive.  False (the failure noted in w) for an unmapped drive.
bool walk_start(const char*& p, detail::PathWalk& w) {
  w.base.clear();
  w.from_root = true;
  w.depth = 0;
  w.parent_exists = true;
  w.base_stat = false;
  // Below a drive or the root, ".." cannot climb above it: DOS finds no
  // ".." in a root directory, so the path is not found (and a mapped drive
  // never reaches outside its directory).
  char letter = ascii_upper(p[0]);
  if (letter >= 'A' && letter <= 'Z' && p[1] == ':') {
    char var[] = "VLRESYNC_DRIVE_X";
    var[sizeof var - 2] = letter;
    const char* mapped = std::getenv(var);
    if (mapped == nullptr || mapped[0] == '\0') {
      w.failure = kErrInvalidDrive;
      return false;
    }
    w.base = mapped;
    p += 2;  // "C:NAME" is taken from the mapped directory as well
  } else if (is_separator(p[0])) {
    w.base.assign(1, '/');
  } else {
    w.from_root = false;
  }
  return true;
}

// The entry that component `name` names in w.base: its exact name (exact
// set, w.st its lstat), else the name it has in other letter case, else
// none (w.parent_exists cleared; the last component of a new file gets the
// name DOS would store).  Only "no such entry" sends the lookup on: any
// other failure of the test or of the directory's read leaves the name's
// existence untold, and the path with it (false, w.failure set).
bool look_up_component(detail::PathWalk& w, std::string& name, bool last, bool& exact) {
  exact = false;
  if (w.parent_exists) {
    exact = ::lstat(join(w.base, name).c_str(), &w.st) == 0;
    if (exact) return true;
    if (!detail::absence_errno(errno)) {
      w.failure = detail::failure_error(errno);
      return false;
    }
  }
  std::string found;
  if (w.parent_exists && !find_ignoring_case(w.base, name, found)) {
    w.failure = detail::failure_error(errno);
    return false;
  }
  if (!found.empty()) {
    name = found;
    return true;
  }
  w.parent_exists = false;
  if (last)
    for (char& c : name) c = ascii_upper(c);
  return true;
}

// Takes the components that start before `stop` (the whole rest when stop
// is null).  False (the failure noted in w) for a ".." above the start.
bool walk_components(const char*& p, const char* stop, detail::PathWalk& w) {
  while (*p != '\0' && (stop == nullptr || p < stop)) {
    while (is_separator(*p)) ++p;
    if (stop != nullptr && p >= stop) break;
    const char* start = p;
    while (*p != '\0' && !is_separator(*p)) ++p;
    std::string name(start, p);
    if (name.empty() || name == ".") continue;
    if (name != "..") {
      ++w.depth;
    } else if (w.depth > 0) {
      --w.depth;
    } else if (w.from_root) {
      w.failure = kErrPathNotFound;
      return false;
    }
    // DOS ignores the dot of an empty extension: "VMESSAGE." is VMESSAGE.
    if (name != ".." && name.find_first_not_of('.') != std::string::npos)
      while (name.back() == '.') name.pop_back();
    bool last = true;
    for (const char* q = p; *q != '\0'; ++q)
      if (!is_separator(*q) && !(q[0] == '.' && (q[1] == '\0' || is_separator(q[1])))) {
        last = false;
        break;
      }
    bool exact = false;
    if (name != ".." && !look_up_component(w, name, last, exact)) return false;
    w.base = join(w.base, name);
    w.base_stat = exact;
  }
  return true;
}

void walk_result(const detail::PathWalk& w, std::string& out) {
  out = w.base.empty() ? std::string(".") : w.base;
}

}  // namespace

bool host_path(const char* dos_path, std::string& out) {
  out.clear();
  if (dos_path == nullptr) dos_path = "";
  const char* p = dos_path;
  detail::PathWalk w;
  if (!walk_start(p, w) || !walk_components(p, nullptr, w)) {
    set_last_error(w.failure);
    return false;
  }
  walk_result(w, out);
  return true;
}

namespace detail {

bool PathResolver::resolve(const char* dos_path, std::string& out, const struct stat** st,
                           bool quiet) {
  if (st != nullptr) *st = nullptr;
  out.clear();
  if (dos_path == nullptr) dos_path = "";
  // The directory part: everything up to the last separator.  Its
  // components are taken as host_path takes them whatever follows, as long
  // as a name follows ("X\." would make X the last component).
  const char* cut = nullptr;
  for (const char* q = dos_path; *q != '\0'; ++q)
    if (is_separator(*q)) cut = q + 1;
  const bool shares = cut != nullptr && *cut != '\0' && std::strcmp(cut, ".") != 0;
  PathWalk& w = walk_;
  const char* p = dos_path;
  bool ok = true;
  if (shares && known_ && prefix_.size() == std::size_t(cut - dos_path) &&
      prefix_.compare(0, prefix_.size(), dos_path, prefix_.size()) == 0) {
    w = directory_;
    p = cut;
  } else {
    ok = walk_start(p, w);
    if (ok && shares) {
      ok = walk_components(p, cut, w);
      if (ok) {
        prefix_.assign(dos_path, cut);
        directory_ = w;
        known_ = true;
        p = cut;
      }
    }
  }
  if (!ok || !walk_components(p, nullptr, w)) {
    if (!quiet) set_last_error(w.failure);
    return false;
  }
  walk_result(w, out);
  if (st != nullptr && w.base_stat) *st = &w.st;
  return true;
}

}  // namespace detail

}  // namespace dos
