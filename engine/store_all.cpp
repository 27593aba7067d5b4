// db_store_all: the records of an empty table stored at once.
//
// The data file takes each record as db_store gives it its slot (the same
// slot calls, in the same order).  The key pages are laid in the caller's
// work area by the rules of key_create, key_insert, page_split and
// page_insert alone, without the page cache: the page an insert chooses
// does not depend on where its walk starts (both walk directions stop at
// the same pair of neighbouring pages and choose between them by the same
// rule), so each insert finds it by binary search over its chain's pages
// in chain order.  The pages are then written once, in page order, with the
// key file header.  The file bytes are those of db_store called once per
// record; what the page cache would hold afterwards is not kept (none of
// the type's pages is cached after it).
#include <algorithm>
#include <cstring>

#include "engine/call_frame.h"
#include "engine/catalog.h"
#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/io_trap.h"
#include "engine/key_chain.h"
#include "engine/key_compare.h"
#include "engine/key_index.h"
#include "engine/layout.h"
#include "engine/maintenance.h"
#include "engine/page_cache.h"
#include "engine/record_slots.h"

namespace engine {

DbStatus store_all(const char* record, const unsigned char* records, std::size_t record_size,
                   std::size_t count, void* work, std::size_t work_size);
std::size_t store_all_work_size(const char* record, std::size_t count);

namespace {

// The arguments of db_store_all as its handler takes them.
struct StoreAllCall {
  const unsigned char* records;
  std::size_t record_size;
  std::size_t count;
  void* work;
  std::size_t work_size;
};
constexpr unsigned kMaxPages = 0xFFFE;  // page numbers 1 to 65,534

// One key of the record type while its pages are laid.
struct LaidKey {
  KeyRef key;
  unsigned offset = 0;             // of the key's value within the record data
  std::uint16_t* chain = nullptr;  // page numbers in chain order
  // Text keys: each page's first value in the form memcmp orders as the key
  // does (key_text_form), by page number, so that the searches stay in a
  // small table; null for other keys.
  unsigned char* firsts = nullptr;
  unsigned pages = 0;
  unsigned room = 0;  // chain entries the work area holds
};

// The keyed fields of record type t, in field order; -1 when two share a
// key number or one is longer than a key may be (the literal stores are the
// reference there).
int keys_of(int t, LaidKey (&keys)[kMaxKeys]) {
  const Engine& e = db();
  const RecordDesc& r = e.records[std::size_t(t)];
  int n = 0;
  unsigned offset = 0;
  unsigned seen = 0;
  for (unsigned i = 0; i < r.field_count; ++i) {
    const int f = r.first_field + static_cast<int>(i);
    const FieldDesc& fd = e.fields[std::size_t(f)];
    if (is_keyed(fd)) {
      if (n == kMaxKeys || fd.key_number >= kMaxKeys || (seen & (1u << fd.key_number)) != 0)
        return -1;
      seen |= 1u << fd.key_number;
      keys[n].key = key_ref(t, f);
      if (keys[n].key.length > unsigned(kMaxKeyLength)) return -1;
      keys[n].offset = offset;
      ++n;
    }
    offset += fd.length;
  }
  return n;
}

// Chain pages a key of `count` entries can need: every page but the first
// holds at least half a page's entries, since pages only split when full
// and never lose entries here.
unsigned pages_bound(const KeyRef& key, std::size_t count) {
  const std::size_t half = std::max(1u, key.capacity / 2);
  return static_cast<unsigned>(std::min<std::size_t>(kMaxPages, 1 + count / half));
}

// Pages the key file can come to hold.
std::size_t file_pages(const LaidKey* keys, int n, std::size_t count) {
  std::size_t pages = 0;
  for (int i = 0; i < n; ++i) pages += pages_bound(keys[i].key, count);
  return std::min<std::size_t>(pages, kMaxPages);
}

// The work area: the pages, then per key its chain table, then per text
// key its table of first values.
std::size_t work_needed(const LaidKey* keys, int n, std::size_t count) {
  const std::size_t pages = file_pages(keys, n, count);
  std::size_t bytes = pages * kPageSize;
  for (int i = 0; i < n; ++i) {
    bytes += pages_bound(keys[i].key, count) * sizeof(std::uint16_t);
    if (keys[i].key.text) bytes += (pages + 1) * keys[i].key.length;
  }
  return bytes;
}

// Carves the tables of the keys out of the work area.
unsigned char* carve(LaidKey* keys, int n, std::size_t count, unsigned char* work) {
  const std::size_t pages = file_pages(keys, n, count);
  unsigned char* at = work + pages * kPageSize;
  for (int i = 0; i < n; ++i) {
    keys[i].room = pages_bound(keys[i].key, count);
    keys[i].chain = reinterpret_cast<std::uint16_t*>(at);
    at += keys[i].room * sizeof(std::uint16_t);
  }
  for (int i = 0; i < n; ++i) {
    if (!keys[i].key.text) continue;
    keys[i].firsts = at;
    at += (pages + 1) * keys[i].key.length;
  }
  return work;
}

class Layer {
 public:
  Layer(int t, unsigned char* pages) : t_(t), pages_(pages) {}

  unsigned char* page(std::uint16_t p) { return pages_ + std::size_t(p - 1) * kPageSize; }

  std::uint16_t alloc() {
    KeyFileHeader& h = db().key_header(t_);
    // As page_alloc: the last page number is never handed out.
    if (h.next_page == 0 || h.next_page == 0xFFFF) fail_call();
    const std::uint16_t p = h.next_page++;
    std::memset(page(p), 0, kPageSize);
    return p;
  }

  void create(LaidKey& lk, RecordNumber rn, const unsigned char* value) {
    const KeyRef& key = lk.key;
    const std::uint16_t p = alloc();
    unsigned char* pg = page(p);
    page::set_count(pg, 1);
    page::set_entry_size(pg, static_cast<std::uint16_t>(key.size));
    put_entry(pg, key, 1, rn, value);
    note_first(lk, p);
    db().key_header(t_).first_page[key.k] = p;
    lk.chain[0] = p;
    lk.pages = 1;
    db().current_currency().key_pos[key.k] = KeyPosition{p, 1};
  }

  void insert(LaidKey& lk, RecordNumber rn, const unsigned char* value) {
    const KeyRef& key = lk.key;
    // The last chain position whose first value is not above the value.
    unsigned lo = 0, hi = lk.pages;
    if (lk.firsts != nullptr) {
      unsigned char form[kMaxKeyLength];
      key_text_form(value, key.length, form);
      while (lo < hi) {
        const unsigned mid = (lo + hi) / 2;
        if (std::memcmp(form, first_form(lk, lk.chain[mid]), key.length) >= 0)
          lo = mid + 1;
        else
          hi = mid;
      }
    } else {
      while (lo < hi) {
        const unsigned mid = (lo + hi) / 2;
        if (key_order(key, value, value_of(key, page(lk.chain[mid]), 1)) >= 0)
          lo = mid + 1;
        else
          hi = mid;
      }
    }
    unsigned at = lo == 0 ? 0 : lo - 1;
    if (lo != 0) {
      const unsigned char* P = page(lk.chain[at]);
      const bool below_last = key_order(key, value, value_of(key, P, page::count(P))) < 0;
      if (!below_last && at + 1 < lk.pages && page::is_full(P)) ++at;
    }
    put_in(lk, at, value, rn);
  }

 private:
  static unsigned char* first_form(const LaidKey& lk, std::uint16_t p) {
    return lk.firsts + std::size_t(p) * lk.key.length;
  }
  // Page p's first entry has changed: its form in the table.
  void note_first(const LaidKey& lk, std::uint16_t p) {
    if (lk.firsts != nullptr)
      key_text_form(value_of(lk.key, page(p), 1), lk.key.length, first_form(lk, p));
  }

  static const unsigned char* value_of(const KeyRef& key, const unsigned char* pg, unsigned j) {
    return page::entry(pg, static_cast<int>(j), static_cast<int>(key.size)) + 4;
  }
  static void put_entry(unsigned char* pg, const KeyRef& key, unsigned j, RecordNumber rn,
                        const unsigned char* value) {
    unsigned char* e = page::entry(pg, static_cast<int>(j), static_cast<int>(key.size));
    put32(e, rn);
    std::memcpy(e + 4, value, key.length);
  }
  static unsigned not_greater(const KeyRef& key, const unsigned char* pg,
                              const unsigned char* value) {
    const unsigned count = page::count(pg);
    unsigned i = 0;
    while (i < count && key_order(key, value, value_of(key, pg, i + 1)) >= 0) ++i;
    return i;
  }

  // page_split of the page at chain position `at`: the new page's number.
  std::uint16_t split(LaidKey& lk, unsigned at) {
    if (lk.pages == lk.room) fail_call();  // cannot happen: the bound holds
    const KeyRef& key = lk.key;
    const std::uint16_t p = lk.chain[at];
    const std::uint16_t n = alloc();
    unsigned char* P = page(p);
    unsigned char* N = page(n);
    page::set_prev(N, p);
    page::set_next(N, page::next(P));
    if (page::next(P) != 0) page::set_prev(page(page::next(P)), n);
    split_entries(P, N, n, key.size);
    note_first(lk, n);
    std::memmove(lk.chain + at + 2, lk.chain + at + 1, (lk.pages - at - 1) * sizeof *lk.chain);
    lk.chain[at + 1] = n;
    ++lk.pages;
    return n;
  }

  // page_insert into the page at chain position `at`.
  void put_in(LaidKey& lk, unsigned at, const unsigned char* value, RecordNumber rn) {
    const KeyRef& key = lk.key;
    std::uint16_t target = lk.chain[at];
    std::uint16_t n = 0;
    if (page::is_full(page(target))) n = split(lk, at);
    unsigned i = not_greater(key, page(target), value);
    if (n != 0 && i == page::count(page(target))) {
      target = n;
      i = not_greater(key, page(n), value);
    }
    unsigned char* T = page(target);
    const unsigned count = page::count(T);
    const int size = static_cast<int>(key.size);
    if (i < count)
      std::memmove(page::entry(T, static_cast<int>(i) + 2, size),
                   page::entry(T, static_cast<int>(i) + 1, size), (count - i) * key.size);
    put_entry(T, key, i + 1, rn, value);
    if (i == 0) note_first(lk, target);
    page::set_count(T, static_cast<std::uint16_t>(count + 1));
    if (count + 1 == key.capacity) page::set_full(T);
    db().current_currency().key_pos[key.k] = KeyPosition{target, static_cast<std::uint16_t>(i + 1)};
  }

  int t_;
  unsigned char* pages_;
};

// True when every key of t is empty and the key file has no page.
bool keys_empty(int t, const LaidKey* keys, int n) {
  const KeyFileHeader& h = db().key_header(t);
  if (h.next_page != 1 || h.free_page != 0) return false;
  for (int i = 0; i < n; ++i)
    if (h.first_page[keys[i].key.k] != 0) return false;
  return true;
}

DbStatus handle_store_all(int, DbArg a1, DbArg a2, DbArg a3, DbArg a4) {
  const int t = find_record_type(a1.text());
  if (t < 0) return DB_BAD_RECORD;
  Engine& e = db();
  const RecordDesc& r = e.records[std::size_t(t)];
  const auto* call = static_cast<const StoreAllCall*>(a2.ptr);
  (void)a3;
  (void)a4;
  LaidKey keys[kMaxKeys];
  const int n = keys_of(t, keys);
  if (n < 0 || call->record_size < r.data_length) return DB_BAD_CALL;
  if (call->count == 0) return DB_OK;
  if (n > 0) {
    if (call->work == nullptr || call->work_size < work_needed(keys, n, call->count))
      return DB_BAD_CALL;
    open_data_file(t);  // in db_store's order
    open_key_file(t);
    if (!keys_empty(t, keys, n)) return DB_BAD_CALL;
  }
  unsigned char* pages = carve(keys, n, call->count, static_cast<unsigned char*>(call->work));

  cache_discard_file(t);
  key_index_discard_file(t);
  Layer layer(t, pages);
  for (std::size_t i = 0; i < call->count; ++i) {
    const unsigned char* data = call->records + i * call->record_size;
    const RecordNumber rn = slot_store(t, data);  // as db_store gives it
    e.cur_currency = t;
    e.current_currency().current = rn;
    for (int k = 0; k < n; ++k) {
      if (i == 0)
        layer.create(keys[k], rn, data + keys[k].offset);
      else
        layer.insert(keys[k], rn, data + keys[k].offset);
    }
  }
  e.cur_field = r.first_field + static_cast<int>(r.field_count) - 1;
  if (n > 0) {
    const int file = e.key_file_index(t);
    const std::uint16_t used = static_cast<std::uint16_t>(e.key_header(t).next_page - 1);
    open_key_file(t);
    file_seek(file, std::uint32_t(kFileHeaderSize));
    file_write(file, pages, std::size_t(used) * kPageSize);
    write_key_header(t);
  }
  return DB_OK;
}

DbStatus handle_work_size(int, DbArg a1, DbArg a2, DbArg, DbArg) {
  const int t = find_record_type(a1.text());
  if (t < 0) return DB_BAD_RECORD;
  LaidKey keys[kMaxKeys];
  const int n = keys_of(t, keys);
  auto* size = static_cast<std::size_t*>(const_cast<void*>(a2.ptr));
  *size = n <= 0 ? 0 : work_needed(keys, n, *size);
  return DB_OK;
}

}  // namespace

DbStatus store_all(const char* record, const unsigned char* records, std::size_t record_size,
                   std::size_t count, void* work, std::size_t work_size) {
  const StoreAllCall call{records, record_size, count, work, work_size};
  return call_guarded(handle_store_all, record, &call, DbArg::num(0));
}

std::size_t store_all_work_size(const char* record, std::size_t count) {
  std::size_t size = count;
  return call_guarded(handle_work_size, record, &size, DbArg::num(0)) == DB_OK ? size : 0;
}

}  // namespace engine

std::size_t db_store_all_work_size(const char* record, std::size_t count) {
  if (record == nullptr) return 0;
  return engine::store_all_work_size(record, count);
}

DbStatus db_store_all(const char* record, const unsigned char* records, std::size_t record_size,
                      std::size_t count, void* work, std::size_t work_size) {
  if (record == nullptr || (records == nullptr && count != 0) || count > 0xFFFFFFFFu)
    return DB_BAD_CALL;
  return engine::store_all(record, records, record_size, count, work, work_size);
}
