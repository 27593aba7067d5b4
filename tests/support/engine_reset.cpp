#include "tests/support/engine_reset.h"

#include "engine/db.h"
#include "engine/engine_state.h"

namespace testing_support {

void close_engine_whatever_it_costs() {
  if (!db_is_open() || db_close() == DB_OK || !db_is_open()) return;
  // A page that cannot be written back (its file gone): drop it.
  auto& e = engine::db();
  for (int s = 0; s < engine::kCacheSlots; ++s) e.cache[s].dirty = 0;
  db_close();
}

}  // namespace testing_support
