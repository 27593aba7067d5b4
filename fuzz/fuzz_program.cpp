// The whole program, in this process, on the sample board with one file
// replaced by the input: the first byte picks the file (the dictionary, a
// data or key file, the USERS file, a held file, or the node's message
// file), the rest is its content.  The faked clock lets the open retries
// pass at once.  A file the run would change outside the board (its
// settings are all inside it) is a finding; a read outside (a USERS path
// that the input names) is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/driver.h"
#include "engine/db.h"
#include "fuzz/support/fuzz_target.h"
#include "tests/support/engine_reset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::TargetEnv env(fuzzing::JailEnv::Escape::RefuseReads);
  if (size < 1) return 0;
  env.reset_clock();
  const std::vector<fuzzing::BoardFile>& files = fuzzing::sample_files();
  const std::size_t pick = data[0] % (files.size() + 1);
  const std::string path = pick < files.size() ? files[pick].path : "VMESSAGE.1";
  fuzzing::lay_out(path, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  char program[] = "vlresync";
  char node[] = "1";
  char* argv[] = {program, node, nullptr};
  app::run(2, argv);
  testing_support::close_engine_whatever_it_costs();
  return 0;
}
