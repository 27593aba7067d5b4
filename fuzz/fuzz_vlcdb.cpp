// vlcdb check and vlcdb dump on the sample board with one file replaced by
// the input: the first byte picks the file (the dictionary, a data or key
// file), the rest is its content.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/db.h"
#include "fuzz/support/fuzz_target.h"
#include "tests/support/engine_reset.h"
#include "tools/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::TargetEnv env(fuzzing::JailEnv::Escape::Abort);
  if (size < 1) return 0;
  env.reset_clock();
  std::vector<std::string> names;
  for (const fuzzing::BoardFile& f : fuzzing::sample_files())
    if (f.path.rfind("VL01", 0) == 0) names.push_back(f.path);
  const std::string& path = names[data[0] % names.size()];
  fuzzing::lay_out(path, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  char dot[] = ".";
  char* argv[] = {dot, nullptr};
  tools::cmd_check(1, argv);
  tools::cmd_dump(1, argv);
  testing_support::close_engine_whatever_it_costs();
  return 0;
}
