// Closing the engine after a run that may have left it open: a db_close
// whose write-back of changed key pages fails leaves the engine open with
// its files (as a program that ends then leaves it to the system).  Tests
// and fuzz targets that run many times in one process close it anyway,
// dropping the pages that cannot be written.
#pragma once

namespace testing_support {

// The engine closed, whatever its pages; nothing when it is closed.
void close_engine_whatever_it_costs();

}  // namespace testing_support
