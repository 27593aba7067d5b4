// db_call and its table of 30 handlers.  Each handler receives the operation
// code and the four argument words and returns a DbStatus.  Every entry into
// the engine, db_call's and the maintenance entries', runs its handler
// through one runner (call_frame.cpp), the one place where the fatal I/O
// trap (io_trap.h) is caught.
#pragma once

#include "engine/db.h"

namespace engine {

using Handler = DbStatus (*)(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);

// The operation code the maintenance entries' handlers are given: none of
// db_call's.
constexpr int kMaintenanceOp = -1;

// Runs a maintenance entry's handler (maintenance.h) through the runner that
// db_call uses for its operations, while the database is open (else
// DB_BAD_CALL): the fatal I/O trap is caught there, the call counted among
// the failures and, when it had changed something, the transaction failed,
// so that the next db_flush or db_close rolls it back.
DbStatus call_guarded(Handler handler, DbArg a1, DbArg a2, DbArg a3);

// The handlers, one per unit.
DbStatus handle_open(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);         // transaction
DbStatus handle_close(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);        // transaction
DbStatus handle_flush(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4);        // transaction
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
