// db_empty_table: a record type's data and key files made anew, empty.
#include "engine/call_frame.h"
#include "engine/catalog.h"
#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/maintenance.h"
#include "engine/page_cache.h"

namespace engine {

namespace {

DbStatus handle_empty_table(int, DbArg a1, DbArg, DbArg, DbArg) {
  const int t = find_record_type(a1.text());
  if (t < 0) return DB_BAD_RECORD;
  Engine& e = db();
  const RecordDesc& r = e.records[std::size_t(t)];
  // Records of a type in a set are linked from records of other types.
  if (r.owner_ref_count != 0 || r.member_ref_count != 0) return DB_BAD_SET;
  e.currency_of(t) = CurrencyEntry{};
  // Both files are emptied in the pager, within the transaction: until the
  // commit the old ones are what the disk holds, and a rollback gives them
  // back.
  recreate_data_file(t);
  cache_discard_file(t);
  // A key file, as on first use, only for a type with keys.
  for (unsigned i = 0; i < r.field_count; ++i)
    if (is_keyed(e.fields[std::size_t(r.first_field + i)])) {
      recreate_key_file(t);
      break;
    }
  return DB_OK;
}

}  // namespace

}  // namespace engine

DbStatus db_empty_table(const char* record) {
  if (record == nullptr) return DB_BAD_CALL;
  return engine::call_guarded(engine::handle_empty_table, record, DbArg::num(0), DbArg::num(0));
}
