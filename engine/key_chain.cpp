// Key page chains: page layout checks, page allocation from the free list,
// insert with splits, search with best guess, delete with page freeing.
#include "engine/key_chain.h"

#include <cstring>

#include "engine/engine_state.h"
#include "engine/io_trap.h"
#include "engine/key_compare.h"
#include "engine/key_index.h"
#include "engine/layout.h"
#include "engine/page_cache.h"

namespace engine {

namespace {

// A page number that a page or header may name: 0, or a page of the file
// other than `self`.
bool link_ok(std::uint16_t link, std::uint16_t self, std::uint16_t next_page) {
  return link == 0 || (link < next_page && link != self);
}

unsigned char* page_of(int s) { return cache_page(s); }

const unsigned char* value_at(const KeyRef& key, int s, unsigned j) {
  return page::entry(page_of(s), static_cast<int>(j), static_cast<int>(key.size)) + 4;
}
const unsigned char* first_value(const KeyRef& key, int s) { return value_at(key, s, 1); }
const unsigned char* last_value(const KeyRef& key, int s) {
  return value_at(key, s, page::count(page_of(s)));
}
bool is_full(int s) { return page::is_full(page_of(s)); }

// Counts the steps of a walk over pages and fires the trap when the walk
// goes round a loop.
class WalkGuard {
 public:
  explicit WalkGuard(const KeyRef& key) : left_(key_walk_limit(key)) {}
  void step() {
    if (left_ == 0) fail_call();
    --left_;
  }

 private:
  unsigned left_;
};

// Keeps the key index in step with a change to a chain: a change that the
// trap interrupts drops the key's lane.
class IndexUpdate {
 public:
  explicit IndexUpdate(const KeyRef& key) : key_(key) {}
  ~IndexUpdate() {
    if (!done_) key_index_drop(key_);
  }
  IndexUpdate(const IndexUpdate&) = delete;
  IndexUpdate& operator=(const IndexUpdate&) = delete;
  void done() { done_ = true; }

 private:
  const KeyRef& key_;
  bool done_ = false;
};

void write_entry(unsigned char* at, RecordNumber rn, const unsigned char* value, unsigned length) {
  put32(at, rn);
  std::memcpy(at + 4, value, length);
}

}  // namespace

KeyRef key_ref(int rt, int f) {
  const Engine& e = db();
  if (f < 0 || static_cast<std::size_t>(f) >= e.fields.size()) fail_call();
  const FieldDesc& fd = e.fields[static_cast<std::size_t>(f)];
  // The catalog refuses key numbers above 7 and keys longer than 247 bytes
  // at db_open; the test keeps the page arithmetic safe all the same.
  if (fd.key_number >= kMaxKeys || fd.length > kMaxKeyLength) fail_call();
  KeyRef key{};
  key.rt = rt;
  key.f = f;
  key.k = fd.key_number;
  key.length = fd.length;
  key.size = fd.length + 4u;
  key.capacity = static_cast<unsigned>(kPageRoom) / key.size;
  key.field = &fd;
  key.text = is_text(fd);
  return key;
}

std::int16_t key_order(const KeyRef& key, const unsigned char* a, const unsigned char* b) {
  return key.text ? key_text_compare(a, b, key.length) : key_compare_field(*key.field, a, b);
}

unsigned key_walk_limit(const KeyRef& key) { return db().key_header(key.rt).next_page; }

int key_page_if_sound(const KeyRef& key, std::uint16_t p) {
  const int s = cache_get(key.rt, key.f, p);
  if (key_page_ok(key, s)) return s;
  if (!(cache_slot(s).dirty & kPageDirty)) {
    cache_slot(s).page_no = 0;
    cache_demote(s);
  }
  return -1;
}

int key_start_page(const KeyRef& key) {
  int s = cache_lookup(key.rt, key.f, 0);
  if (s >= 0) {
    if (!key_page_ok(key, s)) fail_call();
    return s;
  }
  const std::uint16_t remembered = db().current_currency().key_pos[key.k].page;
  if (remembered != 0 && remembered < db().key_header(key.rt).next_page)
    s = key_page_if_sound(key, remembered);
  return s >= 0 ? s : key_first_page(key);
}

int key_first_page(const KeyRef& key) {
  const int s = key_page(key, db().key_header(key.rt).first_page[key.k]);
  if (page::prev(page_of(s)) != 0) fail_call();
  return s;
}

int key_neighbour(const KeyRef& key, int s, bool forward) {
  const unsigned char* P = page_of(s);
  const std::uint16_t self = cache_slot(s).page_no;
  const int q = key_page(key, forward ? page::next(P) : page::prev(P));
  const unsigned char* Q = page_of(q);
  if ((forward ? page::prev(Q) : page::next(Q)) != self) fail_call();
  return q;
}

bool key_page_ok(const KeyRef& key, int s) {
  // The test reads the header only: an unread page's where the pager holds it.
  const unsigned char* header = cache_unread_header(s);
  return key_header_ok(key, header != nullptr ? header : cache_page(s), cache_slot(s).page_no);
}

bool key_header_ok(const KeyRef& key, const unsigned char* pg, std::uint16_t self) {
  const std::uint16_t next_page = db().key_header(key.rt).next_page;
  const unsigned count = page::count(pg);
  if (page::entry_size(pg) != key.size) return false;
  if (count < 1 || count > key.capacity) return false;
  if (page::is_full(pg) != (count == key.capacity)) return false;
  return link_ok(page::prev(pg), self, next_page) && link_ok(page::next(pg), self, next_page);
}

int key_page(const KeyRef& key, std::uint16_t p) {
  if (p == 0 || p >= db().key_header(key.rt).next_page) fail_call();
  int s = cache_get(key.rt, key.f, p);
  if (!key_page_ok(key, s)) fail_call();
  return s;
}

RecordNumber key_entry_record(const KeyRef& key, int s, unsigned j) {
  return get32(page::entry(page_of(s), static_cast<int>(j), static_cast<int>(key.size)));
}

std::uint16_t page_alloc(int rt) {
  KeyFileHeader& h = db().key_header(rt);
  if (h.free_page != 0) {
    const std::uint16_t p = h.free_page;
    if (p >= h.next_page) fail_call();
    // The free page's link is read through a borrowed slot.  The borrowing
    // is deliberate and must stay: taking the least recently used slot can
    // write its page back and always drops it from the cache, the free page
    // is read from its file into it, and the slot is emptied and goes to
    // the back of the order.  Which pages stay cached, which are written
    // when, and so the answers and file bytes of later calls, depend on it;
    // reading the link without a slot would keep the evicted page and
    // change them.
    int s = cache_take_lru();
    page_read(s, rt, 0, p);
    const std::uint16_t next = page::next(page_of(s));
    if (!link_ok(next, p, h.next_page)) {
      cache_slot(s).page_no = 0;
      cache_demote(s);
      fail_call();
    }
    h.free_page = next;
    cache_slot(s).page_no = 0;
    cache_demote(s);
    return p;
  }
  // Page numbers are 16-bit: the last one is never handed out, so that
  // next_page does not wrap to 0.
  if (h.next_page == 0 || h.next_page == 0xFFFF) fail_call();
  return h.next_page++;
}

void key_create(int rt, int f, RecordNumber rn, const unsigned char* value) {
  const KeyRef key = key_ref(rt, f);
  int s = cache_take_lru();
  PageSlot& slot = cache_slot(s);
  slot.record_type = static_cast<std::uint16_t>(rt);
  slot.field_index = static_cast<std::uint16_t>(f);
  const std::uint16_t p = page_alloc(rt);
  slot.page_no = p;
  unsigned char* pg = cache_page(s);
  page::set_count(pg, 1);
  page::set_entry_size(pg, static_cast<std::uint16_t>(key.size));
  write_entry(page::entry(pg, 1, static_cast<int>(key.size)), rn, value, key.length);
  cache_mark_dirty(s);
  db().key_header(rt).first_page[key.k] = p;
  db().current_currency().key_pos[key.k] = KeyPosition{p, 1};
  key_index_created(key, s);
}

int page_split(int s) {
  PageSlot& old_slot = cache_slot(s);
  const KeyRef key = key_ref(old_slot.record_type, old_slot.field_index);
  int n = cache_take_lru();
  PageSlot& new_slot = cache_slot(n);
  new_slot.record_type = old_slot.record_type;
  new_slot.field_index = old_slot.field_index;
  new_slot.page_no = page_alloc(old_slot.record_type);
  unsigned char* P = cache_page(s);
  unsigned char* N = cache_page(n);
  page::set_prev(N, old_slot.page_no);
  page::set_next(N, page::next(P));
  if (page::next(P) != 0) {
    int r = key_page(key, page::next(P));
    page::set_prev(page_of(r), new_slot.page_no);
    cache_mark_dirty(r);
  }
  split_entries(P, N, new_slot.page_no, key.size);
  return n;
}

void split_entries(unsigned char* P, unsigned char* N, std::uint16_t n, unsigned size) {
  page::set_next(P, n);
  page::set_entry_size(N, page::entry_size(P));
  page::clear_full(P);
  const unsigned count = page::count(P);
  const unsigned moved = count / 2;
  const unsigned kept = count - moved;
  page::set_count(N, static_cast<std::uint16_t>(moved));
  page::set_count(P, static_cast<std::uint16_t>(kept));
  unsigned char* from = page::entry(P, static_cast<int>(kept) + 1, static_cast<int>(size));
  std::memcpy(page::entry(N, 1, static_cast<int>(size)), from, moved * size);
  std::memset(from, 0, moved * size);
}

namespace {

// Entries at the start of the page that are not greater than the value.
unsigned entries_not_greater(const KeyRef& key, int s, const unsigned char* value) {
  const unsigned count = page::count(page_of(s));
  unsigned i = 0;
  while (i < count && key_order(key, value, value_at(key, s, i + 1)) >= 0) ++i;
  return i;
}

}  // namespace

void page_insert(int s, const unsigned char* value, RecordNumber rn) {
  const PageSlot& p_slot = cache_slot(s);
  const KeyRef key = key_ref(p_slot.record_type, p_slot.field_index);
  int n = -1;
  if (is_full(s)) n = page_split(s);
  unsigned i = entries_not_greater(key, s, value);
  int t = s;
  if (n >= 0 && i == page::count(page_of(s))) {
    t = n;
    i = entries_not_greater(key, n, value);
  }
  unsigned char* T = page_of(t);
  const unsigned count = page::count(T);
  const int size = static_cast<int>(key.size);
  if (i < count) {
    // Entries i + 1 to count move one entry on, through a borrowed slot.
    // The borrowing is deliberate and must stay: taking the least recently
    // used slot can write its page back and always drops it from the cache
    // (the bytes moved overwrite it), then the slot goes to the back of the
    // order.  Which pages stay cached, which are written when, and so the
    // answers and file bytes of later calls, depend on it; a plain memmove
    // would keep the evicted page and change them.
    const std::size_t bytes = (count - i) * key.size;
    int scratch = cache_take_lru();
    unsigned char* area = page_of(scratch);
    std::memcpy(area, page::entry(T, static_cast<int>(i) + 1, size), bytes);
    std::memcpy(page::entry(T, static_cast<int>(i) + 2, size), area, bytes);
    cache_demote(scratch);
  }
  write_entry(page::entry(T, static_cast<int>(i) + 1, size), rn, value, key.length);
  page::set_count(T, static_cast<std::uint16_t>(count + 1));
  if (count + 1 == key.capacity) page::set_full(T);
  cache_mark_dirty(s);
  if (n >= 0) cache_mark_dirty(n);
  db().current_currency().key_pos[key.k] =
      KeyPosition{cache_slot(t).page_no, static_cast<std::uint16_t>(i + 1)};
}

void key_enter(int rt, int f, RecordNumber rn, const unsigned char* value) {
  const KeyRef key = key_ref(rt, f);
  if (db().key_header(rt).first_page[key.k] == 0)
    key_create(rt, f, rn, value);
  else
    key_insert(rt, f, rn, value);
}

void key_insert(int rt, int f, RecordNumber rn, const unsigned char* value) {
  const KeyRef key = key_ref(rt, f);
  int s = cache_lookup(rt, f, 0);
  if (s < 0) {
    s = key_first_page(key);
  } else if (!key_page_ok(key, s)) {
    fail_call();
  }
  WalkGuard guard(key);
  int chosen = key_index_insert(key, s, value);
  while (chosen < 0) {
    guard.step();
    const unsigned char* P = page_of(s);
    if (key_order(key, value, first_value(key, s)) < 0) {
      if (page::prev(P) == 0) {
        chosen = s;
        break;
      }
      int q = key_neighbour(key, s, false);
      if (key_order(key, value, last_value(key, q)) < 0) {
        s = q;
        continue;
      }
      chosen = is_full(q) ? s : q;
    } else {
      if (key_order(key, value, last_value(key, s)) < 0 || page::next(P) == 0) {
        chosen = s;
        break;
      }
      int q = key_neighbour(key, s, true);
      if (key_order(key, value, first_value(key, q)) >= 0) {
        s = q;
        continue;
      }
      chosen = is_full(s) ? q : s;
    }
  }
  IndexUpdate update(key);
  const int position = key_index_position(key, chosen);
  const std::uint16_t next_before = page::next(page_of(chosen));
  page_insert(chosen, value, rn);
  const std::uint16_t next_after = page::next(page_of(chosen));
  key_index_inserted(key, position, chosen, next_after != next_before ? next_after : 0);
  update.done();
}

DbStatus key_find(int rt, int f, const unsigned char* value) {
  const KeyRef key = key_ref(rt, f);
  CurrencyEntry& cur = db().current_currency();
  int s = key_start_page(key);

  // The page the walk stops on, with the walk's effect on the cache, from
  // the key index where it applies; the walk itself where it does not.
  const int stop = key_index_find(key, s, value);
  WalkGuard guard(key);
  if (stop >= 0) s = stop;
  for (; stop < 0;) {
    guard.step();
    const unsigned char* P = page_of(s);
    if (key_order(key, value, first_value(key, s)) <= 0) {
      if (page::prev(P) == 0) break;
      int q = key_neighbour(key, s, false);
      if (key_order(key, value, last_value(key, q)) > 0) break;
      s = q;
    } else {
      if (key_order(key, value, last_value(key, s)) <= 0 || page::next(P) == 0) break;
      int q = key_neighbour(key, s, true);
      const std::int16_t c = key_order(key, value, first_value(key, q));
      if (c < 0) break;
      s = q;
      if (c == 0) break;
    }
  }

  const unsigned count = page::count(page_of(s));
  DbStatus status = DB_BEST_GUESS;
  unsigned j = 1;
  for (;; ++j) {
    const std::int16_t c = key_order(key, value, value_at(key, s, j));
    if (c == 0) {
      status = DB_OK;
      break;
    }
    if (c > 0) {
      if (j < count) continue;
      break;
    }
    // Before entry j: character keys land on it, numeric keys on the one
    // before, never leaving the page.
    if (j > 1 && !lands_on_entry(key.field->type)) --j;
    break;
  }
  cur.key_pos[key.k] = KeyPosition{cache_slot(s).page_no, static_cast<std::uint16_t>(j)};
  cur.current = key_entry_record(key, s, j);
  return status;
}

void key_delete(int rt, int f) {
  const KeyRef key = key_ref(rt, f);
  KeyFileHeader& h = db().key_header(rt);
  const KeyPosition pos = db().current_currency().key_pos[key.k];
  int s = key_page(key, pos.page);
  unsigned char* P = page_of(s);
  const unsigned count = page::count(P);
  const unsigned j = pos.index;
  if (j < 1 || j > count) fail_call();
  const int size = static_cast<int>(key.size);
  IndexUpdate update(key);
  const int position = key_index_position(key, s);

  if (count != 1) {
    std::memmove(page::entry(P, static_cast<int>(j), size),
                 page::entry(P, static_cast<int>(j) + 1, size), (count - j) * key.size);
    std::memset(page::entry(P, static_cast<int>(count), size), 0, key.size);
    page::set_count(P, static_cast<std::uint16_t>(count - 1));
    page::clear_full(P);
    cache_mark_dirty(s);
    key_index_deleted(key, position, s, false);
    update.done();
    return;
  }

  // The page empties and leaves the chain for the free list.
  const std::uint16_t self = cache_slot(s).page_no;
  const std::uint16_t prev = page::prev(P);
  const std::uint16_t next = page::next(P);
  if (prev != 0 && next != 0) {
    int r = key_page(key, prev);
    int t = key_page(key, next);
    page::set_next(page_of(r), next);
    page::set_prev(page_of(t), prev);
    cache_mark_dirty(r);
    cache_mark_dirty(t);
  } else if (prev != 0) {
    int r = key_page(key, prev);
    page::set_next(page_of(r), 0);
    cache_mark_dirty(r);
  } else if (next != 0) {
    int t = key_page(key, next);
    page::set_prev(page_of(t), 0);
    cache_mark_dirty(t);
  }
  std::memset(page::entry(P, 1, size), 0, key.size);
  if (h.first_page[key.k] == self) h.first_page[key.k] = next;
  page::set_next(P, h.free_page);
  page::set_prev(P, 0);
  page::set_count(P, 0);
  page::set_entry_size(P, 0);
  h.free_page = self;
  page_write(s);
  cache_demote(s);
  cache_slot(s).page_no = 0;
  cache_slot(s).dirty = 0;
  key_index_deleted(key, position, s, true);
  update.done();
}

}  // namespace engine
