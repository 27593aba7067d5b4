// The database directory arguments of vlcdb: a path that is not a
// directory is reported with the system's reason, never taken for a record
// name; and the run lock, taken while a command changes a database.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/dos.h"

namespace tools {

// True when path names a directory; else a line "vlcdb CMD: PATH: reason"
// on the error stream.
bool require_directory(const char* command, const std::string& path);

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
// on the error stream) when another vlresync run or vlcdb holds it.
bool lock_database(dos::RunLock& lock, const std::string& dir, const char* command);

}  // namespace tools
