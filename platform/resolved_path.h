// The host paths that the files of one directory resolve to, for a run
// that names many of them in a row: the directory's path resolved once.
#pragma once

#include <cstddef>
#include <string>

namespace dos {

// dos::resolved_host_path for the entries of one directory after another,
// while nothing renames, moves or relinks the directories on its path or
// changes who may search them, nor the current directory of a relative
// path (the premise on which a DirectorySnapshot of that directory answers
// too).
class ResolvedDirectory {
 public:
  // resolved_host_path(dos_path, out), where the caller knows that the last
  // component of dos_path is the exact name of an entry that stands in its
  // directory now (as a snapshot just listed it).  The first path of a
  // directory, and any path whose name is not one that the resolution
  // keeps as it is, is resolved whole; the later names of the same DOS
  // directory are joined to the host directory that resolution gave.
  bool resolve_entry(const char* dos_path, std::string& out);

 private:
  std::string prefix_;      // the DOS directory part, up to and with its last separator
  std::string base_;        // the host directory it resolved to, with its final '/'
  std::size_t walked_ = 0;  // how much of its host path stands before the name
  bool known_ = false;
};

}  // namespace dos
