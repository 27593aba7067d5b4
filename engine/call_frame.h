// db_call and its table of 30 handlers.  Each handler receives the operation
// code and the four argument words and returns a DbStatus.
#pragma once

#include "engine/db.h"

namespace engine {

using Handler = DbStatus (*)(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);

// Runs a handler as db_call runs it, while the database is open: the fatal
// I/O trap ends it with -1.  For the maintenance entries beside the table.
DbStatus call_guarded(Handler handler, int op, DbArg a1, DbArg a2, DbArg a3);

// The handlers, one per unit.
DbStatus handle_open(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);         // catalog
DbStatus handle_close(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);        // catalog
DbStatus handle_flush(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);        // catalog
DbStatus handle_currency(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);     // navigation (3, 4)
DbStatus handle_seek(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);         // navigation (5-9)
DbStatus handle_fetch(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);        // navigation (10-15)
DbStatus handle_store(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);        // records
DbStatus handle_modify(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);       // records
DbStatus handle_delete(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);       // records
DbStatus handle_set_seek(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);     // sets (19-26)
DbStatus handle_fetch_owner(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);  // sets
DbStatus handle_connect(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);      // sets (28, 29)

}  // namespace engine
