// db_rebuild_free_chain: a record type's free chain laid anew in slot order.
#include "engine/call_frame.h"
#include "engine/catalog.h"
#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/layout.h"
#include "engine/maintenance.h"
#include "engine/record_slots.h"

namespace engine {

namespace {

// Threads the slots listed by the caller into a chain: each links to the next, the last holds 0,
// and the data header holds the first. The whole list is checked before a slot is written, so a
// refused list leaves the chain as it was, though the type's currency is already reset by then.
DbStatus handle_rebuild_free_chain(int, DbArg a1, DbArg a2, DbArg a3, DbArg) {
  const int t = find_record_type(a1.text());
  if (t < 0) return DB_BAD_RECORD;
  Engine& e = db();
  e.currency_of(t) = CurrencyEntry{};
  const RecordNumber* freed = static_cast<const RecordNumber*>(a2.ptr);
  const std::size_t count = a3.number;

  open_data_file(t);
  DataFileHeader& h = e.data_headers[std::size_t(t)];
  // Strictly ascending numbers also rule out duplicates, which could tie the chain into a loop.
  for (std::size_t i = 0; i < count; ++i) {
    if (freed[i] == 0 || freed[i] >= h.next_record) return DB_NOT_FOUND;
    if (i > 0 && freed[i] <= freed[i - 1]) return DB_NOT_FOUND;
  }
  unsigned char* image = e.work(WorkBuffer::kRecord);
  for (std::size_t i = 0; i < count; ++i) {
    // For freed = {3, 5, 9}: 3 links to 5, 5 to 9, 9 to 0, and the head becomes 3.
    const RecordNumber next = i + 1 < count ? freed[i + 1] : 0;
    slot_read(t, freed[i], image);
    if (slot::free_link(image) == next) continue;
    slot::set_free_link(image, next);
    slot_write(t, freed[i], image);
  }
  const RecordNumber head = count > 0 ? freed[0] : 0;
  if (h.free_record != head) {
    h.free_record = head;
    write_data_header(t);
  }
  return DB_OK;
}

}  // namespace

}  // namespace engine

DbStatus db_rebuild_free_chain(const char* record, const RecordNumber* freed, std::size_t count) {
  // The count travels as an unsigned, so a larger one would be cut short.
  if (record == nullptr || (freed == nullptr && count != 0) || count > 0xFFFFFFFFu)
    return DB_BAD_CALL;
  return engine::call_guarded(engine::handle_rebuild_free_chain, record, freed,
                              DbArg::num(static_cast<unsigned>(count)));
}
