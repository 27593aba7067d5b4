// Placeholder until the sweep lands.
#include "app/sweep.h"

namespace app {
void sweep_held_files() {}
}  // namespace app
