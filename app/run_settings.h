// The run's settings, set once by the driver and read by the passes.
#pragma once

#include <cstdint>

#include "platform/dos.h"

namespace app {

struct RunSettings {
  char node_id[2] = {'0', 0};  // at most one character
  char held_dir[82] = {};      // global record 2's Value and a backslash
  char users_path[81] = {};    // global record 4's Value
  std::uint32_t today = 0;     // yyyymmdd
  dos::Date run_date{};        // read once, with today
};

RunSettings& settings();

// year x 10000 + month x 100 + day.
inline std::uint32_t date_number(const dos::Date& d) {
  return static_cast<std::uint32_t>(d.year * 10000 + d.month * 100 + d.day);
}

}  // namespace app
