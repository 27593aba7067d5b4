// Placeholder until store, modify and delete land.
#include "engine/call_frame.h"

namespace engine {
DbStatus handle_store(int, DbArg, DbArg, DbArg, DbArg) { return DB_BAD_CALL; }
DbStatus handle_modify(int, DbArg, DbArg, DbArg, DbArg) { return DB_BAD_CALL; }
DbStatus handle_delete(int, DbArg, DbArg, DbArg, DbArg) { return DB_BAD_CALL; }
}  // namespace engine
