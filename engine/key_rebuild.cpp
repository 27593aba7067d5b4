// db_rebuild_keys: a record type's keys made again from its data file.
#include <cstring>

#include "engine/call_frame.h"
#include "engine/catalog.h"
#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/key_chain.h"
#include "engine/layout.h"
#include "engine/maintenance.h"
#include "engine/page_cache.h"
#include "engine/record_slots.h"

namespace engine {

namespace {

bool has_keys(const RecordDesc& r) {
  for (unsigned i = 0; i < r.field_count; ++i)
    if (is_keyed(db().fields[std::size_t(r.first_field + i)])) return true;
  return false;
}

DbStatus handle_rebuild_keys(int, DbArg a1, DbArg a2, DbArg a3, DbArg) {
  const int t = find_record_type(a1.text());
  if (t < 0) return DB_BAD_RECORD;
  Engine& e = db();
  const RecordDesc& r = e.records[std::size_t(t)];
  // The key positions held here name pages of the key file about to be replaced, so they go first,
  // even for a type without keys.
  e.currency_of(t) = CurrencyEntry{};
  if (!has_keys(r)) return DB_OK;
  const RecordNumber* records = static_cast<const RecordNumber*>(a2.ptr);
  const std::size_t count = a3.number;

  if (count > 0) open_data_file(t);  // none made where there is none
  cache_discard_file(t);
  recreate_key_file(t);
  e.cur_currency = t;
  unsigned char* image = e.work(WorkBuffer::kRecord);
  for (std::size_t i = 0; i < count; ++i) {
    const RecordNumber n = records[i];
    // Record numbers run from 1 to next_record - 1: with next_record 5, 1 to 4 pass, while 0 or 5
    // ends the run. Entries made for earlier records stay, so the header is still written.
    if (n == 0 || n >= e.data_headers[std::size_t(t)].next_record) {
      write_key_header(t);
      e.currency_of(t) = CurrencyEntry{};
      return DB_NOT_FOUND;
    }
    std::memset(image, 0, kWorkBufferSize);
    slot_read(t, n, image);
    const unsigned char* value = slot_data(t, image);
    for (unsigned j = 0; j < r.field_count; ++j) {
      const int f = r.first_field + static_cast<int>(j);
      // Set before current_field(), which goes by it.
      e.cur_field = f;
      const FieldDesc& fd = e.current_field();
      if (is_keyed(fd)) key_enter(t, f, n, value);
      // Unkeyed fields advance it too, as values lie back to back: after lengths 4 and 2 the third
      // starts at offset 6.
      value += fd.length;
    }
  }
  write_key_header(t);
  e.currency_of(t) = CurrencyEntry{};
  return DB_OK;
}

}  // namespace

}  // namespace engine

DbStatus db_rebuild_keys(const char* record, const RecordNumber* records, std::size_t count) {
  // A null list is accepted with count 0, which leaves the keys empty. The count travels as an
  // unsigned, so 0x100000000 would be cut to 0 and empty them too.
  if (record == nullptr || (records == nullptr && count != 0) || count > 0xFFFFFFFFu)
    return DB_BAD_CALL;
  return engine::call_guarded(engine::handle_rebuild_keys, record, records,
                              DbArg::num(static_cast<unsigned>(count)));
}
