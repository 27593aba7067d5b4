/*
 * Holds the one settings object that the whole run shares.
 */
#include "app/run_settings.h"

namespace app {

RunSettings& settings() {
  static RunSettings s;
  return s;
}

std::string db_file(const char* name) { return settings().db_dir + name; }

}  // namespace app
