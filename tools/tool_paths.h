// The database directory arguments of vlcdb: a path that is not a
// directory is reported with the system's reason, never taken for a record
// name; and the run lock, taken while a command changes a database.
#pragma once

#include <string>

#include "platform/dos.h"

namespace tools {

// True when path names a directory; else a line "vlcdb CMD: PATH: reason"
// on the error stream.
bool require_directory(const char* command, const std::string& path);

// True when word can only be a record type name (letters, digits and
// underscores, and no such file or directory exists).
bool looks_like_record_name(const std::string& word);

// Takes the run lock beside an existing dictionary in dir; false (a line
// on the error stream) when another vlresync run or vlcdb holds it.
bool lock_database(dos::RunLock& lock, const std::string& dir, const char* command);

}  // namespace tools
