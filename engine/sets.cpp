// Placeholder until sets land.
#include "engine/call_frame.h"
#include "engine/sets.h"

namespace engine {
void detach_from_sets(int, RecordNumber) {}
DbStatus handle_set_seek(int, DbArg, DbArg, DbArg, DbArg) { return DB_BAD_CALL; }
DbStatus handle_fetch_owner(int, DbArg, DbArg, DbArg, DbArg) { return DB_BAD_CALL; }
DbStatus handle_connect(int, DbArg, DbArg, DbArg, DbArg) { return DB_BAD_CALL; }
}  // namespace engine
