// Closing the engine after a run that may have left it open (a test that
// failed half way, a fuzz input that stopped early).  db_close closes the
// engine whatever happens: a transaction that cannot commit is rolled back
// first, and the engine closes all the same.
#pragma once

namespace testing_support {

// The engine closed; nothing when it is closed.
void close_engine_whatever_it_costs();

}  // namespace testing_support
