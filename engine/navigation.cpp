// Currency save and restore, first/last/next/previous on a key, and the
// key positioning and fetch operations.
#include "engine/navigation.h"

#include <cstring>

#include "engine/call_frame.h"
#include "engine/catalog.h"
#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/io_trap.h"
#include "engine/key_chain.h"
#include "engine/layout.h"
#include "engine/page_cache.h"
#include "engine/record_slots.h"

namespace engine {

namespace {

// The slot of the page a key position names, or -1 when the position names
// no entry of this key.
int position_page(const KeyRef& key, const KeyPosition& pos) {
  // Entries are numbered from 1, so index 0 can stand for "not positioned"; on a page holding 5
  // entries, 1 to 5 pass and 6 is refused. A position put back by db_set_currency is not checked
  // when it is stored, so it has to be checked here, before a step uses it.
  if (pos.page == 0 || pos.index == 0) return -1;
  const int s = key_page_if_sound(key, pos.page);
  if (s < 0 || pos.index > page::count(cache_page(s))) return -1;
  return s;
}

// Moves the position on this key and the current record together, so that they name the same
// entry; positions on other keys stay as they were. It writes through current_currency(), so
// cur_currency must already name the key's record type.
void land(const KeyRef& key, int s, unsigned j) {
  CurrencyEntry& cur = db().current_currency();
  // The page number is kept, not the cache slot, because the slot may be reused for another page
  // before the next step.
  cur.key_pos[key.k] = KeyPosition{cache_slot(s).page_no, static_cast<std::uint16_t>(j)};
  cur.current = key_entry_record(key, s, j);
}

}  // namespace

// The key must not be empty; position() returns DB_NOT_FOUND before it gets here.
void key_first(int rt, int f) {
  const KeyRef key = key_ref(rt, f);
  land(key, key_first_page(key), 1);
}

void key_last(int rt, int f) {
  const KeyRef key = key_ref(rt, f);
  int s = key_start_page(key);
  unsigned steps = key_walk_limit(key);
  // The limit ends the walk if the page links form a loop: with a limit of 3, three moves are made
  // and a fourth fails the call.
  while (page::next(cache_page(s)) != 0) {
    if (steps-- == 0) fail_call();
    s = key_neighbour(key, s, true);
  }
  land(key, s, page::count(cache_page(s)));
}

DbStatus key_next(int rt, int f) {
  const KeyRef key = key_ref(rt, f);
  const CurrencyEntry& cur = db().current_currency();
  if (cur.current == 0) return DB_NO_CURRENCY;
  const KeyPosition pos = cur.key_pos[key.k];
  int s = position_page(key, pos);
  if (s < 0) return DB_NO_CURRENCY;
  const unsigned char* pg = cache_page(s);
  unsigned j = pos.index + 1u;
  // With 4 entries on the page, index 3 steps to entry 4 here, and index 4 steps to entry 1 of the
  // next page. At the end of the key the currency stays on the last entry.
  if (pos.index == page::count(pg)) {
    if (page::next(pg) == 0) return DB_NO_NEXT;
    s = key_neighbour(key, s, true);
    j = 1;
  }
  land(key, s, j);
  // A scan fetches the record of the next entry next: it is asked for
  // ahead while this one is read.
  if (j < page::count(cache_page(s))) slot_prefetch(rt, key_entry_record(key, s, j + 1));
  return DB_OK;
}

DbStatus key_prev(int rt, int f) {
  const KeyRef key = key_ref(rt, f);
  const CurrencyEntry& cur = db().current_currency();
  if (cur.current == 0) return DB_NO_CURRENCY;
  const KeyPosition pos = cur.key_pos[key.k];
  int s = position_page(key, pos);
  if (s < 0) return DB_NO_CURRENCY;
  const unsigned char* pg = cache_page(s);
  if (pos.index == 1) {
    if (page::prev(pg) == 0) return DB_NO_PREV;
    int q = key_neighbour(key, s, false);
    // The count is that of the page just reached, so the step lands on its last entry.
    land(key, q, page::count(cache_page(q)));
  } else {
    land(key, s, pos.index - 1u);
  }
  return DB_OK;
}

// The caller's buffer must have room for the type's data_length bytes. The work buffer's former
// contents are lost.
void fetch_record_data(int t, RecordNumber n, unsigned char* data) {
  open_data_file(t);
  unsigned char* image = db().work(WorkBuffer::kRecord);
  slot_read(t, n, image);
  const unsigned char* from = slot_data(t, image);
  std::memcpy(data, from, db().records[static_cast<std::size_t>(t)].data_length);
}

namespace {

// The key positioning of operations 5 to 9 (and of 10 to 14, given as the
// matching positioning code).  On return *t names the record type.
DbStatus position(int op, const char* record, const char* field, const unsigned char* value,
                  int* t_out) {
  const int t = find_record_type(record);
  if (t < 0) return DB_BAD_RECORD;
  const int f = find_field(field);
  if (f < 0) return DB_BAD_FIELD;
  if (!is_keyed(db().current_field())) return DB_BAD_KEY;
  *t_out = t;
  // Set only once both names have proved good, and before any stepping, since key_next, key_prev
  // and land find their entry through it.
  db().cur_currency = t;
  const KeyRef key = key_ref(t, f);
  open_key_file(t);
  // An empty key answers DB_NOT_FOUND for every operation, next and previous included, before
  // their currency checks.
  if (db().key_header(t).first_page[key.k] == 0) return DB_NOT_FOUND;
  switch (op) {
    case OP_SEEK_FIRST:
      key_first(t, f);
      return DB_OK;
    case OP_SEEK_LAST:
      key_last(t, f);
      return DB_OK;
    case OP_SEEK_NEXT:
      return key_next(t, f);
    case OP_SEEK_PREV:
      return key_prev(t, f);
    default:
      return key_find(t, f, value);
  }
}

}  // namespace

DbStatus handle_currency(int op, DbArg a1, DbArg a2, DbArg, DbArg) {
  const int t = find_record_type(a1.text());
  if (t < 0) return DB_BAD_RECORD;
  db().cur_currency = t;
  CurrencyEntry& entry = db().currency_of(t);
  if (op == OP_GET_CURRENCY)
    encode(entry, a2.buffer());
  else
    decode(static_cast<const unsigned char*>(a2.ptr), entry);
  return DB_OK;
}

DbStatus handle_seek(int op, DbArg a1, DbArg a2, DbArg a3, DbArg) {
  int t = -1;
  return position(op, a1.text(), a2.text(), static_cast<const unsigned char*>(a3.ptr), &t);
}

DbStatus handle_fetch(int op, DbArg a1, DbArg a2, DbArg a3, DbArg a4) {
  if (op == OP_FETCH_CURRENT) {
    const int t = find_record_type(a1.text());
    if (t < 0) return DB_BAD_RECORD;
    db().cur_currency = t;
    const RecordNumber n = db().current_currency().current;
    if (n == 0) return DB_NO_CURRENCY;
    fetch_record_data(t, n, a3.buffer());
    return DB_OK;
  }
  int t = -1;
  // The fetch codes run parallel to the seek codes: 12 becomes 12 - (10 - 5) = 7.
  const int seek_op = op - (OP_FETCH_FIRST - OP_SEEK_FIRST);
  DbStatus status =
      position(seek_op, a1.text(), a2.text(), static_cast<const unsigned char*>(a4.ptr), &t);
  // When positioning gives no entry, the caller's buffer is left untouched.
  if (status != DB_OK) return status;
  fetch_record_data(t, db().current_currency().current, a3.buffer());
  return DB_OK;
}

}  // namespace engine

DbStatus db_current_record(const char* record, RecordNumber* number) {
  using namespace engine;
  if (!db().open) return DB_BAD_CALL;
  // handle_currency's look-up and choice of the current entry, without
  // the copy of the entry (nothing here can fail a file operation).
  const int t = find_record_type(record);
  if (t < 0) return DB_BAD_RECORD;
  db().cur_currency = t;
  *number = db().currency_of(t).current;
  // With no current record the number is 0 and the status still DB_OK, where OP_FETCH_CURRENT
  // returns DB_NO_CURRENCY.
  return DB_OK;
}
