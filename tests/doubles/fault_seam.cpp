// The program-wide failing environment, installed before main runs.
#include "tests/doubles/fault_seam.h"

namespace dos::fault {

namespace {

struct Installed {
  doubles::FaultEnv faults{dos::default_env()};
  dos::ScopedEnv use{faults};
};

Installed& installed() {
  static Installed i;
  return i;
}

// Installed at start-up, so that a test's first call is counted too.
[[maybe_unused]] const bool g_installed_at_start = (installed(), true);

}  // namespace

void arm(Op op, long nth, int error, long short_count) {
  installed().faults.arm(op, nth, error, short_count);
}
void reset() { installed().faults.reset(); }
long calls(Op op) { return installed().faults.calls(op); }
doubles::FaultEnv& env() { return installed().faults; }

}  // namespace dos::fault
