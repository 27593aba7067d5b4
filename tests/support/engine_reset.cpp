/*
 * Checks the engine's state first, so a second call does nothing.
 */
#include "tests/support/engine_reset.h"

#include "engine/db.h"

namespace testing_support {

void close_engine_whatever_it_costs() {
  if (db_is_open()) db_close();
}

}  // namespace testing_support
