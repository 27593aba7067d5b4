// The console line of a pass that ends because the engine refused a change
// that the pass cannot do without: restarting its scan would meet the same
// record again and again.
#pragma once

#include "engine/db.h"

namespace app {

// True, after printing "Database error N while <doing> NAME; ending this
// pass.", when status is not 0; NAME is the text field rec[off..off+width).
bool pass_failed(DbStatus status, const char* doing, const unsigned char* rec, int off, int width);

}  // namespace app
