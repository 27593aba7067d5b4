// The dictionary loader: the input is the sample board's dictionary; when
// it loads, every record type it declares and every set is walked through
// the engine's operations over the board's files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/db.h"
#include "fuzz/support/fuzz_target.h"
#include "tests/support/engine_reset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::TargetEnv env(fuzzing::JailEnv::Escape::Abort);
  env.reset_clock();
  fuzzing::lay_out("VL01CDB.DBD", std::string(reinterpret_cast<const char*>(data), size));
  const std::string dir = fuzzing::work_dir() + "/";
  if (db_open(dir.c_str(), "VL01CDB.DBD", DB_SHARE_DENY_READ_WRITE) == DB_OK) {
    fuzzing::exercise_open_engine();
    testing_support::close_engine_whatever_it_costs();
  }
  return 0;
}
