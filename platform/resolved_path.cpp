// The host path a file's DOS path resolves to now, whatever folder or drive
// mapping later looks for it.
#include "platform/resolved_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// resolved_host_path, with the host path that host_path gave on the way.
bool resolve_whole(const char* dos_path, std::string& host, std::string& out) {
  out.clear();
  if (!host_path(dos_path, host)) return false;
  const std::size_t cut = host.find_last_of('/');
  const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : host.substr(0, cut);
  const std::string name = cut == std::string::npos ? host : host.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") {
    set_last_error(kErrPathNotFound);
    return false;
  }
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) {
    detail::fail_path(errno, dir);
    return false;
  }
  const std::string base = real;
  // Named again as a DOS path rooted without a drive, which a backslash
  // in a directory's name would split.
  if (base.find('\\') != std::string::npos) {
    set_last_error(kErrPathNotFound);
    return false;
  }
  out = base == "/" ? "/" + name : base + "/" + name;
  return true;
}

}  // namespace

bool resolved_host_path(const char* dos_path, std::string& out) {
  std::string host;
  return resolve_whole(dos_path, host, out);
}

// Why a joined name is what resolved_host_path gives.  Take dos_path as its
// directory part D (up to its last separator) and its name N.  host_path
// walks the components of D, then N; how each component of D is looked up
// depends only on the components before it (none of them is the last
// component, N follows), so D walks to the same host directory W whatever N
// is.  A name that holds no separator and does not end in a full stop (so
// no ".", "..", and no dot that DOS drops) is taken as it is, and when an
// entry of exactly that name stands in W the exact lookup of W/N finds it
// (W searchable, W/N no longer than a host path may be): the host path is
// W/N.  resolved_host_path then resolves the directory of that path, the
// same string for every N (N holds no '/'), into R, and gives R/N ("/N"
// when R is the root).  W and R depend on D and on the directories on the
// way alone, which the premise holds still.  So the first path of D that
// resolves whole teaches R/ and the length of W (its lookup in W, which
// found the name or found no such entry, proved W searchable; the
// resolution of the directory proved it there), and every later N of D that
// W/N leaves short enough is joined to R/.  A path that fails teaches
// nothing, and gets the result and the error of now.
bool ResolvedDirectory::resolve_entry(const char* dos_path, std::string& out) {
  const std::string_view path = dos_path != nullptr ? dos_path : "";
  std::size_t cut = 0;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (is_separator(path[i])) cut = i + 1;
  const std::string_view dir = path.substr(0, cut);
  const std::string_view name = path.substr(cut);
  const bool kept_as_is = cut > 0 && !name.empty() && name.back() != '.' && name.size() <= NAME_MAX;
  if (kept_as_is && known_ && dir == prefix_ && walked_ + name.size() < PATH_MAX) {
    out.assign(base_).append(name);
    return true;
  }
  std::string host;
  if (!resolve_whole(dos_path, host, out)) return false;
  if (kept_as_is) {
    prefix_.assign(dir);
    base_.assign(out, 0, out.find_last_of('/') + 1);
    const std::size_t slash = host.find_last_of('/');
    walked_ = slash == std::string::npos ? 0 : slash + 1;
    known_ = true;
  }
  return true;
}

}  // namespace dos
