// Store, modify and delete of a record type's records, with the upkeep of
// every key of the record type.
//
// db_modify and db_delete look for the record's own entry in each key: the
// first entry of its old value, then onward over the entries of other
// records that share the value.  In a damaged key file that holds no entry
// of the record, the walk stops at the end of the key; that key's entries
// are then left alone (nothing is removed or re-entered there), the other
// keys are still kept right, the record's data is still written (modify)
// or its slot still freed (delete), and the operation returns
// DB_NOT_FOUND (5).
#include <cstring>

#include "engine/call_frame.h"
#include "engine/catalog.h"
#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/key_chain.h"
#include "engine/key_compare.h"
#include "engine/layout.h"
#include "engine/navigation.h"
#include "engine/record_slots.h"
#include "engine/sets.h"

namespace engine {

namespace {

const RecordDesc& record_of(int t) { return db().records[static_cast<std::size_t>(t)]; }

// Makes field i of record type t the current FieldDesc; gives its index.
int make_field_current(int t, unsigned i) {
  const int f = record_of(t).first_field + static_cast<int>(i);
  db().cur_field = f;
  return f;
}

// Positions key f on record R's own entry for value v: true when found,
// false when the key holds no entry of R (a damaged key file).
bool find_own_entry(int t, int f, const unsigned char* v, RecordNumber r) {
  const KeyRef key = key_ref(t, f);
  if (db().key_header(t).first_page[key.k] == 0) return false;
  key_find(t, f, v);
  // No key holds more entries than its file has room for.
  unsigned long steps = static_cast<unsigned long>(key_walk_limit(key)) * key.capacity;
  while (db().current_currency().current != r) {
    if (steps-- == 0) return false;
    if (key_next(t, f) != DB_OK) return false;
  }
  return true;
}

}  // namespace

DbStatus handle_store(int, DbArg a1, DbArg a2, DbArg, DbArg) {
  const int t = find_record_type(a1.text());
  if (t < 0) return DB_BAD_RECORD;
  const unsigned char* data = static_cast<const unsigned char*>(a2.ptr);
  const RecordDesc& r = record_of(t);
  const RecordNumber n = slot_store(t, data);
  db().cur_currency = t;
  db().current_currency().current = n;

  bool keyed = false;
  bool create = false;
  const unsigned char* value = data;
  for (unsigned i = 0; i < r.field_count; ++i) {
    const int f = make_field_current(t, i);
    const FieldDesc& fd = db().current_field();
    if (is_keyed(fd)) {
      if (!keyed) {
        open_key_file(t);
        create = db().key_header(t).first_page[fd.key_number] == 0;
        keyed = true;
      }
      if (create)
        key_create(t, f, n, value);
      else
        key_insert(t, f, n, value);
    }
    value += fd.length;
  }
  if (keyed) write_key_header(t);
  return DB_OK;
}

DbStatus handle_modify(int, DbArg a1, DbArg a2, DbArg, DbArg) {
  const int t = find_record_type(a1.text());
  if (t < 0) return DB_BAD_RECORD;
  db().cur_currency = t;
  const RecordNumber rn = db().current_currency().current;
  if (rn == 0) return DB_NO_CURRENCY;
  const unsigned char* data = static_cast<const unsigned char*>(a2.ptr);
  const RecordDesc& r = record_of(t);
  open_data_file(t);
  unsigned char* old_image = db().work(WorkBuffer::kRecord);
  unsigned char* new_image = db().work(WorkBuffer::kSecond);
  slot_read(t, rn, old_image);
  std::memcpy(new_image, old_image, kWorkBufferSize);
  std::memcpy(slot_data(t, new_image), data, r.data_length);
  slot_write(t, rn, new_image);

  DbStatus status = DB_OK;
  bool opened = false;
  const unsigned char* old_value = slot_data(t, old_image);
  const unsigned char* new_value = data;
  for (unsigned i = 0; i < r.field_count; ++i) {
    const int f = make_field_current(t, i);
    const FieldDesc& fd = db().current_field();
    if (is_keyed(fd) && key_compare_field(fd, old_value, new_value) != 0) {
      if (!opened) {
        open_key_file(t);
        opened = true;
      }
      if (find_own_entry(t, f, old_value, rn)) {
        key_delete(t, f);
        key_enter(t, f, rn, new_value);
      } else {
        status = DB_NOT_FOUND;
      }
      db().current_currency().current = rn;
    }
    old_value += fd.length;
    new_value += fd.length;
  }
  if (opened) write_key_header(t);
  return status;
}

DbStatus handle_delete(int, DbArg a1, DbArg, DbArg, DbArg) {
  const int t = find_record_type(a1.text());
  if (t < 0) return DB_BAD_RECORD;
  db().cur_currency = t;
  const RecordNumber rn = db().current_currency().current;
  if (rn == 0) return DB_NO_CURRENCY;
  open_data_file(t);
  // Disconnect first, so that no set pointer is left naming a free slot.
  detach_from_sets(t, rn);
  db().cur_currency = t;
  const RecordDesc& r = record_of(t);
  unsigned char* image = db().work(WorkBuffer::kRecord);
  slot_read(t, rn, image);
  slot_free(t, rn, image);

  DbStatus status = DB_OK;
  bool opened = false;
  const unsigned char* value = slot_data(t, image);
  for (unsigned i = 0; i < r.field_count; ++i) {
    const int f = make_field_current(t, i);
    const FieldDesc& fd = db().current_field();
    if (is_keyed(fd)) {
      if (!opened) {
        open_key_file(t);
        opened = true;
      }
      if (find_own_entry(t, f, value, rn))
        key_delete(t, f);
      else
        status = DB_NOT_FOUND;
    }
    value += fd.length;
  }
  if (opened) write_key_header(t);
  db().currency_of(t) = CurrencyEntry{};
  return status;
}

}  // namespace engine
