// Placeholder until key navigation lands.
#include "engine/call_frame.h"

namespace engine {
DbStatus handle_currency(int, DbArg, DbArg, DbArg, DbArg) { return DB_BAD_CALL; }
DbStatus handle_seek(int, DbArg, DbArg, DbArg, DbArg) { return DB_BAD_CALL; }
DbStatus handle_fetch(int, DbArg, DbArg, DbArg, DbArg) { return DB_BAD_CALL; }
}  // namespace engine
