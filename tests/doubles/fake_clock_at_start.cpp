// Linked into the programs of a test build only, never into the programs
// that are installed: when the environment variable VL_TEST_FAKE_CLOCK is
// set (not empty), the program runs on a faked clock that starts at the
// real date and time and whose waits pass at once, so that tests of the
// real binaries (the open retries, the run lock) do not sleep.
#include <cstdlib>
#include <optional>

#include "platform/env.h"
#include "tests/doubles/fake_clock_env.h"

namespace {

struct FakeClockAtStart {
  FakeClockAtStart() {
    const char* v = std::getenv("VL_TEST_FAKE_CLOCK");
    if (v == nullptr || *v == '\0') return;
    dos::Env& real = dos::default_env();
    clock.emplace(real, real.system_date(), real.system_time());
    use.emplace(*clock);
  }
  std::optional<doubles::FakeClockEnv> clock;
  std::optional<dos::ScopedEnv> use;
};

FakeClockAtStart g_at_start;

}  // namespace
