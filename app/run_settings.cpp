#include "app/run_settings.h"

namespace app {

RunSettings& settings() {
  static RunSettings s;
  return s;
}

}  // namespace app
