// The USERS reader: the input is the board's USERS file, read by the
// freshen of the users table (which may hand over to a rebuild) and then by
// a rebuild of its own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/users.h"
#include "engine/db.h"
#include "fuzz/support/fuzz_target.h"
#include "tests/support/engine_reset.h"
#include "platform/dos.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::TargetEnv env(fuzzing::JailEnv::Escape::Abort);
  env.reset_clock();
  fuzzing::lay_out("BBS/USERS", std::string(reinterpret_cast<const char*>(data), size));
  const char* users = "B:\\BBS\\USERS";
  app::freshen_users(users);
  testing_support::close_engine_whatever_it_costs();
  dos::Handle h = dos::open_shared(users, dos::kReadOnly, dos::kShareDenyNone);
  if (h != dos::kNoHandle) app::rebuild_users(h);
  testing_support::close_engine_whatever_it_costs();
  return 0;
}
