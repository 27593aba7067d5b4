// The copies that vlcdb keeps of a file before it replaces it: NAME.BAK is
// the newest, NAME.BAK.1 and NAME.BAK.2 the ones before; an older copy goes.
#pragma once

#include <string>

namespace tools {

constexpr int kKeptBackups = 3;

// The DOS path of the n-th newest copy of the file at dos_path (0: NAME.BAK).
std::string backup_path(const std::string& dos_path, int n);

// Copies the file at dos_path to NAME.BAK (its time kept), the copies kept
// before moving one place older.  The backup's DOS path, or empty with the
// reason in `why` when a copy could not be made or moved.
std::string keep_backup(const std::string& dos_path, std::string& why);

}  // namespace tools
