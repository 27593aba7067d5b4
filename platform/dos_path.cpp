// DOS path -> host path: separators, drive letters mapped through the
// environment, rooted paths, and the case-blind lookup of each component.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos.h"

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

bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The name under which `name` exists in `dir` without regard to ASCII letter
// case; when several do, the lowest in byte order, so that the choice never
// depends on the order of the directory.  Empty when none exists.
std::string find_ignoring_case(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return std::string();
  std::string best;
  while (const struct dirent* e = ::readdir(d)) {
    if (!same_ignoring_case(e->d_name, name)) continue;
    if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
  }
  ::closedir(d);
  return best;
}

}  // namespace

bool host_path(const char* dos_path, std::string& out) {
  out.clear();
  if (dos_path == nullptr) dos_path = "";
  const char* p = dos_path;

  // The directory the components hang from: a mapped drive, the root or
  // the current directory (empty base, giving a relative host path).
  std::string base;
  // Below a drive or the root, ".." cannot climb above it: DOS finds no
  // ".." in a root directory, so the path is not found (and a mapped drive
  // never reaches outside its directory).
  bool from_root = true;
  int depth = 0;
  char letter = ascii_upper(p[0]);
  if (letter >= 'A' && letter <= 'Z' && p[1] == ':') {
    char var[] = "VLRESYNC_DRIVE_X";
    var[sizeof var - 2] = letter;
    const char* mapped = std::getenv(var);
    if (mapped == nullptr || mapped[0] == '\0') {
      set_last_error(kErrInvalidDrive);
      return false;
    }
    base = mapped;
    p += 2;  // "C:NAME" is taken from the mapped directory as well
  } else if (is_separator(p[0])) {
    base = "/";
  } else {
    from_root = false;
  }

  bool parent_exists = true;  // no lookups below a missing directory
  while (*p != '\0') {
    while (is_separator(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && !is_separator(*p)) ++p;
    std::string name(start, p);
    if (name.empty() || name == ".") continue;
    if (name != "..") {
      ++depth;
    } else if (depth > 0) {
      --depth;
    } else if (from_root) {
      set_last_error(kErrPathNotFound);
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
    if (name != ".." && !(parent_exists && entry_exists(join(base, name)))) {
      std::string found = parent_exists ? find_ignoring_case(base, name) : std::string();
      if (!found.empty()) {
        name = found;
      } else {
        parent_exists = false;
        if (last)  // a new file gets the name DOS would store
          for (char& c : name) c = ascii_upper(c);
      }
    }
    base = join(base, name);
  }
  out = base.empty() ? std::string(".") : base;
  return true;
}

}  // namespace dos
