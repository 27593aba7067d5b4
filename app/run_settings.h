// The run's settings, set once by the driver and read by the passes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos.h"

namespace app {

struct RunSettings {
  char node_id[2] = {'0', 0};  // at most one character
  char held_dir[82] = {};      // global record 2's Value and a backslash
  char users_path[81] = {};    // global record 4's Value
  std::uint32_t today = 0;     // yyyymmdd
  dos::Date run_date{};        // read once, with today
  // Where the control database and the users table lie: empty for the
  // current directory, else a directory ending in a separator (the dry
  // run's private copy).
  std::string db_dir;
  // The dry run: held files are not deleted, only noted.
  bool dry_run = false;
  // False when the held-files directory could not be reached: then no held
  // file counts as missing from it.
  bool held_dir_reachable = true;
};

RunSettings& settings();

// The path of a database file (dictionary, data, key file) for the engine
// and the users table code: db_dir followed by the name.
std::string db_file(const char* name);

// year x 10000 + month x 100 + day.
inline std::uint32_t date_number(const dos::Date& d) {
  return static_cast<std::uint32_t>(d.year * 10000 + d.month * 100 + d.day);
}

}  // namespace app
