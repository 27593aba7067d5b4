// db_key_holds: whether a key holds a value, answered from the key index.
#include "engine/key_lookup.h"

#include "engine/call_frame.h"
#include "engine/catalog.h"
#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/key_chain.h"
#include "engine/key_index.h"

namespace engine {

namespace {

DbStatus handle_key_holds(int, DbArg a1, DbArg a2, DbArg a3, DbArg) {
  const int t = find_record_type(a1.text());
  if (t < 0) return DB_BAD_RECORD;
  const int f = find_field(a2.text());
  if (f < 0) return DB_BAD_FIELD;
  if (!is_keyed(db().current_field())) return DB_BAD_KEY;
  const KeyRef key = key_ref(t, f);
  // The key file as db_seek_key opens it (the pool's order with it).
  open_key_file(t);
  if (db().key_header(t).first_page[key.k] == 0) return DB_NOT_FOUND;
  const unsigned char* value = static_cast<const unsigned char*>(a3.ptr);
  const int holds = key_index_holds(key, value);
  if (holds >= 0) return holds == 1 ? DB_OK : DB_BEST_GUESS;
  db().cur_currency = t;
  return key_find(t, f, value);
}

DbStatus key_holds(const char* record, const char* field, const void* value) {
  // A -1 is counted (db_io_failures) by the runner: a failed look-up is no
  // answer.
  return call_guarded(handle_key_holds, record, field, value);
}

}  // namespace

}  // namespace engine

DbStatus db_key_holds(const char* record, const char* field, const void* value) {
  if (record == nullptr || field == nullptr || value == nullptr) return DB_BAD_CALL;
  return engine::key_holds(record, field, value);
}
