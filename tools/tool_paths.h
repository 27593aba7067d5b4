// The database directory arguments of vlcdb: a path that is not a
// directory is reported with the system's reason, never taken for a record
// name; the load of a database's dictionary, whose failure names the host
// path; and the run lock, taken while a command changes a database.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/check_snapshot.h"
#include "engine/read_only_view.h"
#include "platform/dos.h"

namespace tools {

// A host path as an operator reads it in an error line: absolute, without
// "." components or a trailing "/".
std::string shown_path(const std::string& path);

// dir with a "/" after it, ready for a file name to be appended.
std::string dir_prefix(const std::string& dir);

// The absolute host path of the file `name` in the database directory dir
// (found without regard to letter case).
std::string shown_file(const std::string& dir, const std::string& name);

// True when path names a directory (no line).
bool is_directory(const std::string& path);

// True when path names a directory; else a line "vlcdb CMD: PATH: reason"
// on the error stream, PATH absolute.
bool require_directory(const char* command, const std::string& path);

// The database in dir read whole; false with a line "vlcdb CMD: PATH:
// cannot load the dictionary: reason (DOS error N)" on the error stream,
// PATH the dictionary's absolute host path.  With `pending`, read-only
// (engine/read_only_view.h): nothing of the board changes, and the work an
// interrupted run left goes into *pending; without, through the engine's
// open, which finishes or rolls back that work first.
bool load_database(const char* command, const std::string& dir, const std::string& dict,
                   engine::check::Snapshot& out, engine::check::PendingWork* pending = nullptr);

// True when word can only be a record type name (letters, digits and
// underscores, and no such file or directory exists).
bool looks_like_record_name(const std::string& word);

// The arguments of dump and repair: [DIR] [RECORD] and the options given
// (each "--NAME", and "--dict NAME" into dict).  One word is DIR when it
// names a directory or could not be a record name, or when dir_only; else
// RECORD.  False when an option is unknown or more than max_words words
// are given.
struct DirRecordArgs {
  std::string dir = ".";
  std::string record;
  std::string dict;
  std::vector<std::string> flags;  // the "--NAME" options met, of `known`
};
bool parse_dir_record(int argc, char** argv, const std::vector<std::string>& known,
                      std::size_t max_words, bool dir_only, DirRecordArgs& out);

// Takes the run lock beside an existing dictionary in dir; false (a line
// on the error stream with the lock's path and the reason) when another
// vlresync run or vlcdb holds it, or when it cannot be taken for any other
// reason than that neither the dictionary nor the lock file is there.
bool lock_database(dos::RunLock& lock, const std::string& dir, const char* command);
// The same for the board whose files are named by `prefix` followed by
// their names, as db_open names them ("..\\board\\" + "VL01CDB.DBD"), with
// the dictionary `dict`.
bool lock_board(dos::RunLock& lock, const std::string& prefix, const char* dict,
                const char* command);

}  // namespace tools
