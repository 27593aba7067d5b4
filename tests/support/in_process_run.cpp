#include "tests/support/in_process_run.h"

#include "app/driver.h"
#include "tests/support/app_files.h"
#include "tests/support/engine_reset.h"

namespace testing_support {

RunResult run_vlresync_here(const std::string& dir, std::vector<std::string> args, dos::Env& env) {
  std::vector<char*> argv{const_cast<char*>("vlresync")};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  RunResult r;
  InDirectory in(dir);
  dos::ScopedEnv use(env);
  Console c = capture_console([&] { r.status = app::run(int(argv.size()) - 1, argv.data()); });
  // What the end of the process would do for a run that failed to close.
  close_engine_whatever_it_costs();
  r.out = c.out;
  r.err = c.err;
  return r;
}

}  // namespace testing_support
