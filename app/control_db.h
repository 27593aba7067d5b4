// Opening the control database, and the diagnostics of a failed open.
#pragma once

#include "engine/db.h"

namespace app {

// 0 when the database is open, 4 when not (diagnostics printed).
int open_control_db(unsigned share_mode);
// The status of the last db_open made through open_control_db.
DbStatus last_open_status();
// The DOS error code of the last db_open that failed with -1 (0 otherwise).
int last_open_error();
void report_db_status(DbStatus status);
// The system's text for a last-error code ("no entity", "errnum = 32").
const char* system_error_text(int code, char* buffer, unsigned size);

}  // namespace app
