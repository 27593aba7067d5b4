// Whether another open holds a lock on a file, asked of the system without
// taking one: for the readers that must leave a board as it is (vlcdb check
// and dump on a journal that a live task may hold).  Outside the
// environment on purpose, like the path lookup: it changes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/dos.h"

namespace dos {

int lock_held(const char* dos_path) {
  std::string host;
  if (!host_path(dos_path, host)) return -1;
  int fd;
  do {
    fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOATIME);
    if (fd < 0 && errno == EPERM)
      fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    set_last_error(dos_error_from_errno(errno));
    return -1;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;  // what would conflict with any lock
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;
  const int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
  const int err = errno;
  ::close(fd);
  if (rc != 0) {
    set_last_error(dos_error_from_errno(err));
    return -1;
  }
  return fl.l_type == F_UNLCK ? 0 : 1;
}

}  // namespace dos
