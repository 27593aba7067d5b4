// Names of held files as the database gives them, the path of a held file
// in the held-files directory, and the judgement of a directory setting
// that would make the host's root the held-files directory.  The File field
// is written by other programs too, so a name is used on disk only when it
// is a plain DOS file name that cannot leave the held-files directory.
#pragma once

#include <cstddef>

namespace app {

// Longest plain DOS file name: eight characters, a full stop, three more.
constexpr std::size_t kMaxHeldName = 12;
// held_dir (at most 81 characters with its backslash) and a held name.
constexpr std::size_t kMaxHeldPath = 81 + kMaxHeldName;

// True when the `length` bytes of `name` are a plain file name: 1 to 12
// characters, no drive, no directory separator, no wildcard, no control
// character, and not made of full stops alone ("." or "..").
bool is_plain_file_name(const char* name, std::size_t length);

// Writes held_dir followed by the name into `path` (at least
// kMaxHeldPath + 1 bytes) and returns true, or returns false (path empty)
// when the name is not plain and must not be looked for on disk.
bool held_file_path(const char* held_dir, const char* name, std::size_t length, char* path,
                    std::size_t size);

// True when the held-files directory `dir` names the root directory of the
// host, judged after its drive is mapped and its "." and ".." components
// (and any links on the way) are resolved: "\\HELD\\..", "\\.\\" or a
// drive mapped to "/" name the root as surely as "\\" does.  A path that
// does not resolve (an unmapped drive) is not the root.
bool names_host_root(const char* dir);

}  // namespace app
