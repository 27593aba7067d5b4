// The vlcdb exec command language: the input is a script, run in the
// directory of a freshly laid out sample board.  A script may name another
// directory: what would only look there is refused, so that its "open"
// finds nothing; a change of a file outside the board is a finding.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "engine/db.h"
#include "fuzz/support/fuzz_target.h"
#include "tests/support/engine_reset.h"
#include "tools/exec_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::TargetEnv env(fuzzing::JailEnv::Escape::RefuseReads);
  env.reset_clock();
  fuzzing::lay_out();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out, err;
  tools::run_exec_script(in, out, err);
  testing_support::close_engine_whatever_it_costs();
  return 0;
}
