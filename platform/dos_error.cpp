// The last DOS error code and the translation of host errno values into it.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

namespace {
int g_last_error = 0;
}  // namespace

int last_error() { return g_last_error; }

void set_last_error(int code) { g_last_error = code; }

int dos_error_from_errno(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return kErrFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kErrPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
      return kErrAccessDenied;
    case EBADF:
      return kErrBadHandle;
    case ENOMEM:
      return kErrNoMemory;
    case EINVAL:
      return kErrInvalidFunction;
    case ENXIO:
    case ENODEV:
      return kErrInvalidDrive;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kErrDiskFull;
    case EAGAIN:
      return kErrSharingViolation;
    case ENOLCK:
      return kErrSharingBufferExceeded;
    case EEXIST:
      return kErrFileExists;
    default:
      return kErrGeneralFailure;  // EIO and anything DOS has no word for
  }
}

namespace detail {

int path_error(int err, const std::string& host) {
  if (err != ENOENT) return dos_error_from_errno(err);
  // Is the directory part there?  DOS tells a missing directory apart.
  std::string::size_type slash = host.find_last_of('/');
  if (slash == std::string::npos) return kErrFileNotFound;  // current dir
  std::string dir = slash == 0 ? std::string("/") : host.substr(0, slash);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrPathNotFound;
  return kErrFileNotFound;
}

int failure_error(int err) {
  const int code = dos_error_from_errno(err);
  return code == kErrFileNotFound || code == kErrPathNotFound || code == kErrNoMoreFiles
             ? kErrGeneralFailure
             : code;
}

void fail_path(int err, const std::string& host) { set_last_error(path_error(err, host)); }

}  // namespace detail
}  // namespace dos
