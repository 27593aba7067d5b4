// The host path a file's DOS path resolves to now, whatever folder or drive
// mapping later looks for it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

bool resolved_host_path(const char* dos_path, std::string& out) {
  out.clear();
  std::string host;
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

}  // namespace dos
