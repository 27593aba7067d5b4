// A run as root on a board that belongs to another user: every file the
// run creates (the run lock, the journal, new data and key files, the
// message file, the log) is given the owner and group of the board's
// directory, so that the next run as the board's own user can open them.
#pragma once

#include <memory>
#include <string>

namespace app {

class BoardOwner {
 public:
  BoardOwner();
  ~BoardOwner();
  BoardOwner(const BoardOwner&) = delete;
  BoardOwner& operator=(const BoardOwner&) = delete;

  // When this process runs as root and the current directory belongs to
  // another user: a warning on the error stream, and from then on until
  // the destructor, every file created through the DOS layer is given the
  // directory's owner and group.
  void adopt_if_root();
  // The same for a host file that this run has just created outside the
  // DOS layer (the log); nothing when no owner is adopted.
  void give(const std::string& host_path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app
