// The engine on a board whose data or key file is the input: the first
// byte picks one of the twelve files, the next two (little-endian) where in
// it the rest of the input is spliced over its bytes; then the fixed walk
// through the engine's operations, a flush and a close.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/db.h"
#include "fuzz/support/fuzz_target.h"
#include "tests/support/engine_reset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::TargetEnv env(fuzzing::JailEnv::Escape::Abort);
  if (size < 3) return 0;
  env.reset_clock();
  const int pick = data[0] % 12;
  char name[16];
  std::snprintf(name, sizeof name, "VL01%04d.%s", pick % 6, pick < 6 ? "DAT" : "KEY");
  std::string bytes;
  for (const fuzzing::BoardFile& f : fuzzing::sample_files())
    if (f.path == name) bytes = f.bytes;
  const std::size_t at = (std::size_t(data[1]) | std::size_t(data[2]) << 8) % (bytes.size() + 1);
  const std::string splice(reinterpret_cast<const char*>(data + 3), size - 3);
  if (bytes.size() < at + splice.size()) bytes.resize(at + splice.size());
  bytes.replace(at, splice.size(), splice);
  fuzzing::lay_out(name, bytes);
  const std::string dir = fuzzing::work_dir() + "/";
  if (db_open(dir.c_str(), "VL01CDB.DBD", DB_SHARE_DENY_READ_WRITE) == DB_OK) {
    fuzzing::exercise_open_engine();
    testing_support::close_engine_whatever_it_costs();
  }
  return 0;
}
