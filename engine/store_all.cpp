// db_store_all: the records of an empty table stored at once.
//
// The data file ends as db_store gives each record its slot.  When the file
// has grown by the slot rule alone and has no free slot (as db_empty_table
// leaves it), the records take the next slot numbers in order, so the
// slots, the growth blocks and the header are laid in a small buffer and
// written once, in file order; otherwise each record goes through the same
// slot calls as db_store, in the same order.
//
// The key pages are laid by the rules of key_create, key_insert, page_split
// and page_insert alone, without the page cache: the page an insert chooses
// does not depend on where its walk starts (both walk directions stop at
// the same pair of neighbouring pages and choose between them by the same
// rule), so each insert finds it by binary search over its chain's pages
// in chain order.  While they are laid, a page holds the indices of its
// records, and a text key compares each record's value folded once into
// words that order as the key does; the pages' bytes are made only at the
// end, one buffer at a time, and written once, in page order, with the key
// file header.  The file bytes are those of db_store called once per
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
#include "engine/pager.h"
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
// The buffer in which slots and pages are made before they are written.
constexpr std::size_t kStageBytes = std::size_t(128) * kPageSize;
constexpr unsigned kMaxWords = (unsigned(kMaxKeyLength) + 7) / 8;

// One key of the record type while its pages are laid.
struct LaidKey {
  KeyRef key;
  unsigned offset = 0;             // of the key's value within the record data
  std::uint16_t* chain = nullptr;  // page numbers in chain order
  unsigned pages = 0;
  unsigned room = 0;  // chain entries the work area holds
  // Text keys: every record's value folded (key_text_form) and read as
  // big-endian words, so that comparing the words in turn orders as the
  // key does; and each page's first value the same way, by page number.
  // Null for other keys, which compare their values with key_order.
  unsigned words = 0;
  std::uint64_t* forms = nullptr;
  std::uint64_t* firsts = nullptr;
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
      if (keys[n].key.text) keys[n].words = std::max(1u, (keys[n].key.length + 7) / 8);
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

// The tables of the key file's pages while they are laid, by page number
// (entries: `stride` record indices a page).
struct PageTables {
  unsigned stride = 0;
  std::uint32_t* entries = nullptr;
  std::uint16_t* counts = nullptr;
  std::uint16_t* prev = nullptr;
  std::uint16_t* next = nullptr;
  std::uint8_t* full = nullptr;
  std::uint8_t* key = nullptr;  // which of the LaidKeys owns the page
};

// The work area, in order: the stage buffer; the text keys' words; the
// record numbers (used only where the slots are not the next ones in
// order); the page tables; the chains.  With base null only the size is
// found; else every table is carved from base.
std::size_t lay_out(LaidKey* keys, int n, std::size_t count, PageTables& pt, unsigned char* base,
                    std::uint32_t** numbers) {
  std::size_t pages = 0;
  unsigned stride = 0;
  for (int i = 0; i < n; ++i) {
    pages += pages_bound(keys[i].key, count);
    stride = std::max(stride, keys[i].key.capacity);
  }
  pages = std::min<std::size_t>(pages, kMaxPages) + 1;  // by page number, from 1
  std::size_t at = 0;
  auto take = [&](std::size_t bytes, std::size_t align) {
    at = (at + align - 1) / align * align;
    unsigned char* p = base == nullptr ? nullptr : base + at;
    at += bytes;
    return p;
  };
  take(kStageBytes, 8);
  for (int i = 0; i < n; ++i) {
    if (keys[i].words == 0) continue;
    const std::size_t w = keys[i].words * sizeof(std::uint64_t);
    keys[i].forms = reinterpret_cast<std::uint64_t*>(take(count * w, 8));
    keys[i].firsts = reinterpret_cast<std::uint64_t*>(take(pages * w, 8));
  }
  *numbers = reinterpret_cast<std::uint32_t*>(take(count * sizeof(std::uint32_t), 4));
  pt.stride = stride;
  pt.entries = reinterpret_cast<std::uint32_t*>(take(pages * stride * sizeof(std::uint32_t), 4));
  pt.counts = reinterpret_cast<std::uint16_t*>(take(pages * sizeof(std::uint16_t), 2));
  pt.prev = reinterpret_cast<std::uint16_t*>(take(pages * sizeof(std::uint16_t), 2));
  pt.next = reinterpret_cast<std::uint16_t*>(take(pages * sizeof(std::uint16_t), 2));
  for (int i = 0; i < n; ++i) {
    keys[i].room = pages_bound(keys[i].key, count);
    keys[i].chain = reinterpret_cast<std::uint16_t*>(take(keys[i].room * sizeof(std::uint16_t), 2));
  }
  pt.full = take(pages, 1);
  pt.key = take(pages, 1);
  return at + 8;  // room to align base
}

std::size_t work_needed(LaidKey* keys, int n, std::size_t count) {
  PageTables pt;
  std::uint32_t* numbers = nullptr;
  return lay_out(keys, n, count, pt, nullptr, &numbers);
}

// The words of text value v of n bytes, as LaidKey::forms holds them.
void fold_words(const unsigned char* v, unsigned n, unsigned words, std::uint64_t* out) {
  unsigned char form[kMaxWords * 8];
  key_text_form(v, n, form);
  std::memset(form + n, 0, words * 8 - n);
  for (unsigned j = 0; j < words; ++j) {
    std::uint64_t w = 0;
    for (unsigned b = 0; b < 8; ++b) w = w << 8 | form[8 * j + b];
    out[j] = w;
  }
}

int compare_words(const std::uint64_t* a, const std::uint64_t* b, unsigned words) {
  for (unsigned j = 0; j < words; ++j)
    if (a[j] != b[j]) return a[j] < b[j] ? -1 : 1;
  return 0;
}

class Layer {
 public:
  Layer(int t, const StoreAllCall& call, const PageTables& pt, const std::uint32_t* numbers)
      : t_(t), call_(call), pt_(pt), numbers_(numbers) {}

  // Record i's value of the key.
  const unsigned char* value(const LaidKey& lk, std::uint32_t i) const {
    return call_.records + std::size_t(i) * call_.record_size + lk.offset;
  }

  void fold(LaidKey& lk) const {
    if (lk.words == 0) return;
    for (std::size_t i = 0; i < call_.count; ++i)
      fold_words(value(lk, static_cast<std::uint32_t>(i)), lk.key.length, lk.words,
                 lk.forms + i * lk.words);
  }

  void create(LaidKey& lk, int which, std::uint32_t i) {
    const std::uint16_t p = alloc(which);
    pt_.counts[p] = 1;
    entries(p)[0] = i;
    note_first(lk, p);
    db().key_header(t_).first_page[lk.key.k] = p;
    lk.chain[0] = p;
    lk.pages = 1;
    db().current_currency().key_pos[lk.key.k] = KeyPosition{p, 1};
  }

  void insert(LaidKey& lk, int which, std::uint32_t i) {
    // The number of chain positions whose first value is not above the
    // value.
    unsigned lo = 0;
    for (unsigned len = lk.pages; len > 0;) {
      const unsigned half = len / 2;
      if (first_order(lk, i, lk.chain[lo + half]) >= 0) {
        lo += half + 1;
        len -= half + 1;
      } else {
        len = half;
      }
    }
    unsigned at = lo == 0 ? 0 : lo - 1;
    if (lo != 0) {
      const std::uint16_t p = lk.chain[at];
      const bool below_last = order(lk, i, entries(p)[pt_.counts[p] - 1]) < 0;
      if (!below_last && at + 1 < lk.pages && pt_.full[p] != 0) ++at;
    }
    put_in(lk, which, at, i);
  }

  // The record number of record i.
  RecordNumber number(std::uint32_t i) const { return numbers_[i]; }

 private:
  std::uint32_t* entries(std::uint16_t p) const { return pt_.entries + std::size_t(p) * pt_.stride; }

  std::uint16_t alloc(int which) {
    KeyFileHeader& h = db().key_header(t_);
    // As page_alloc: the last page number is never handed out.
    if (h.next_page == 0 || h.next_page == 0xFFFF) fail_call();
    const std::uint16_t p = h.next_page++;
    pt_.counts[p] = 0;
    pt_.full[p] = 0;
    pt_.key[p] = static_cast<std::uint8_t>(which);
    return p;
  }

  // Records a and b in the key's order.
  int order(const LaidKey& lk, std::uint32_t a, std::uint32_t b) const {
    if (lk.words != 0)
      return compare_words(lk.forms + std::size_t(a) * lk.words,
                           lk.forms + std::size_t(b) * lk.words, lk.words);
    return key_order(lk.key, value(lk, a), value(lk, b));
  }
  // Record a against the first value of page p.
  int first_order(const LaidKey& lk, std::uint32_t a, std::uint16_t p) const {
    if (lk.words != 0)
      return compare_words(lk.forms + std::size_t(a) * lk.words,
                           lk.firsts + std::size_t(p) * lk.words, lk.words);
    return key_order(lk.key, value(lk, a), value(lk, entries(p)[0]));
  }
  // Page p's first entry has changed: its words in the table.
  void note_first(const LaidKey& lk, std::uint16_t p) const {
    if (lk.words != 0)
      std::memcpy(lk.firsts + std::size_t(p) * lk.words,
                  lk.forms + std::size_t(entries(p)[0]) * lk.words, lk.words * sizeof(std::uint64_t));
  }

  // The entries of page p not greater than record a (the page is in order).
  unsigned not_greater(const LaidKey& lk, std::uint16_t p, std::uint32_t a) const {
    const std::uint32_t* e = entries(p);
    unsigned lo = 0;
    for (unsigned len = pt_.counts[p]; len > 0;) {
      const unsigned half = len / 2;
      if (order(lk, a, e[lo + half]) >= 0) {
        lo += half + 1;
        len -= half + 1;
      } else {
        len = half;
      }
    }
    return lo;
  }

  // page_split of the page at chain position `at`: the new page's number.
  std::uint16_t split(LaidKey& lk, int which, unsigned at) {
    if (lk.pages == lk.room) fail_call();  // cannot happen: the bound holds
    const std::uint16_t p = lk.chain[at];
    const std::uint16_t n = alloc(which);
    pt_.full[p] = 0;
    const unsigned count = pt_.counts[p];
    const unsigned moved = count / 2;
    const unsigned kept = count - moved;
    pt_.counts[n] = static_cast<std::uint16_t>(moved);
    pt_.counts[p] = static_cast<std::uint16_t>(kept);
    std::memcpy(entries(n), entries(p) + kept, moved * sizeof(std::uint32_t));
    note_first(lk, n);
    std::memmove(lk.chain + at + 2, lk.chain + at + 1, (lk.pages - at - 1) * sizeof *lk.chain);
    lk.chain[at + 1] = n;
    ++lk.pages;
    return n;
  }

  // page_insert into the page at chain position `at`.
  void put_in(LaidKey& lk, int which, unsigned at, std::uint32_t a) {
    std::uint16_t target = lk.chain[at];
    std::uint16_t n = 0;
    if (pt_.full[target] != 0) n = split(lk, which, at);
    unsigned i = not_greater(lk, target, a);
    if (n != 0 && i == pt_.counts[target]) {
      target = n;
      i = not_greater(lk, n, a);
    }
    std::uint32_t* e = entries(target);
    const unsigned count = pt_.counts[target];
    std::memmove(e + i + 1, e + i, (count - i) * sizeof *e);
    e[i] = a;
    if (i == 0) note_first(lk, target);
    pt_.counts[target] = static_cast<std::uint16_t>(count + 1);
    if (count + 1 == lk.key.capacity) pt_.full[target] = 1;
    db().current_currency().key_pos[lk.key.k] = KeyPosition{target, static_cast<std::uint16_t>(i + 1)};
  }

  int t_;
  const StoreAllCall& call_;
  PageTables pt_;
  const std::uint32_t* numbers_;
};

// True when every key of t is empty and the key file has no page.
bool keys_empty(int t, const LaidKey* keys, int n) {
  const KeyFileHeader& h = db().key_header(t);
  if (h.next_page != 1 || h.free_page != 0) return false;
  for (int i = 0; i < n; ++i)
    if (h.first_page[keys[i].key.k] != 0) return false;
  return true;
}

// Writes `bytes` bytes at `offset` of `file` from the stage, made `fill`
// at a time: fill(stage, offset, bytes) makes the bytes from `offset` on.
template <typename Fill>
void write_staged(int file, std::uint64_t offset, std::uint64_t bytes, unsigned char* stage,
                  std::size_t piece, Fill&& fill) {
  file_seek(file, static_cast<std::uint32_t>(offset));
  while (bytes > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece, bytes));
    fill(stage, offset, take);
    file_write(file, stage, take);
    offset += take;
    bytes -= take;
  }
}

// The slot image db_store makes of `data`, in work buffer 1; its length.
unsigned slot_image(int t, const unsigned char* data, unsigned char* image) {
  const RecordDesc& r = db().records[std::size_t(t)];
  std::memset(image, 0, kWorkBufferSize);
  slot::set_data_offset(image, static_cast<std::uint16_t>(slot::data_offset_of(r)));
  std::memcpy(slot_data(t, image), data, r.data_length);
  return slot::length_of(r);
}

// The slots of every record laid at once, when the data file has grown by
// the slot rule alone and has no free slot: the record numbers from the
// header's next_record on, in order, each slot as slot_store writes it, the
// growth blocks the allocations add, the header, and the file's position
// as the last slot_write leaves it.  False, with nothing done, otherwise.
bool lay_slots(int t, const StoreAllCall& call, unsigned char* stage) {
  Engine& e = db();
  DataFileHeader& h = e.data_headers[std::size_t(t)];
  const RecordDesc& r = e.records[std::size_t(t)];
  const unsigned length = h.slot_length;
  if (h.free_record != 0 || h.next_record == 0 || length == 0 || length != slot::length_of(r) ||
      length > unsigned(kWorkBufferSize))
    return false;
  const std::uint64_t block = kGrowthBlockSize;
  auto grown_to = [&](std::uint64_t slots) {
    return kFileHeaderSize + (slots * length + block - 1) / block * block;
  };
  const int file = e.data_file_index(t);
  open_data_file(t);
  const long now = e.pager->length(file);
  const std::uint64_t first = h.next_record;
  const std::uint64_t last = first + call.count - 1;
  if (now < 0 || std::uint64_t(now) != grown_to(first - 1) || last > 0xFFFFFFFFu) return false;
  const std::uint64_t start = slot::file_offset(static_cast<std::uint32_t>(first), length);
  const std::uint64_t end = start + call.count * length;  // of the last slot
  const std::uint64_t grown = grown_to(last);
  if (grown > 0xFFFFFFFFu) return false;

  // As each slot_alloc leaves it: the next record number in the header.
  h.next_record = static_cast<std::uint32_t>(last + 1);
  write_data_header(t);
  unsigned char* image = e.work(WorkBuffer::kRecord);
  slot_image(t, call.records, image);  // the prefix every slot shares
  const std::size_t piece = kStageBytes / length * length;
  write_staged(file, start, end - start, stage, piece,
               [&](unsigned char* out, std::uint64_t at, std::size_t bytes) {
                 const std::size_t from = static_cast<std::size_t>((at - start) / length);
                 for (std::size_t k = 0; k < bytes / length; ++k) {
                   const unsigned char* data = call.records + (from + k) * call.record_size;
                   unsigned char* s = out + k * length;
                   std::memcpy(s, image, length - r.data_length);
                   std::memcpy(s + (length - r.data_length), data, r.data_length);
                 }
               });
  // The growth blocks are written whole at the file's end: only their part
  // past the old end and past the last slot is left to write, as zeros.
  const std::uint64_t zeros_from = std::max<std::uint64_t>(end, std::uint64_t(now));
  if (grown > zeros_from)
    write_staged(file, zeros_from, grown - zeros_from, stage, kStageBytes,
                 [](unsigned char* out, std::uint64_t, std::size_t bytes) {
                   std::memset(out, 0, bytes);
                 });
  // Work buffer 1 and the position as the last slot_store leaves them.
  slot_image(t, call.records + (call.count - 1) * call.record_size, image);
  file_seek(file, static_cast<std::uint32_t>(end));
  return true;
}

// The key file's pages made from the page tables, one stage at a time, and
// written after the header in page order.
void write_pages(int t, const LaidKey* keys, const PageTables& pt, const Layer& layer,
                 unsigned char* stage) {
  const std::uint16_t used = static_cast<std::uint16_t>(db().key_header(t).next_page - 1);
  const int file = db().key_file_index(t);
  open_key_file(t);
  write_staged(file, kFileHeaderSize, std::uint64_t(used) * kPageSize, stage, kStageBytes,
               [&](unsigned char* out, std::uint64_t at, std::size_t bytes) {
                 std::memset(out, 0, bytes);
                 const auto p0 = static_cast<std::uint16_t>(1 + (at - kFileHeaderSize) / kPageSize);
                 for (std::size_t k = 0; k < bytes / kPageSize; ++k) {
                   const auto p = static_cast<std::uint16_t>(p0 + k);
                   const LaidKey& lk = keys[pt.key[p]];
                   unsigned char* pg = out + k * kPageSize;
                   page::set_prev(pg, pt.prev[p]);
                   page::set_next(pg, pt.next[p]);
                   page::set_count(pg, pt.counts[p]);
                   page::set_entry_size(pg, static_cast<std::uint16_t>(lk.key.size));
                   if (pt.full[p] != 0) page::set_full(pg);
                   const std::uint32_t* e = pt.entries + std::size_t(p) * pt.stride;
                   for (unsigned j = 0; j < pt.counts[p]; ++j) {
                     unsigned char* en = page::entry(pg, static_cast<int>(j) + 1,
                                                     static_cast<int>(lk.key.size));
                     put32(en, layer.number(e[j]));
                     std::memcpy(en + 4, layer.value(lk, e[j]), lk.key.length);
                   }
                 }
               });
  write_key_header(t);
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
  if (n == 0) {  // nothing to lay: the slot calls of db_store alone
    cache_discard_file(t);
    key_index_discard_file(t);
    for (std::size_t i = 0; i < call->count; ++i) {
      const RecordNumber rn = slot_store(t, call->records + i * call->record_size);
      e.cur_currency = t;
      e.current_currency().current = rn;
    }
    e.cur_field = r.first_field + static_cast<int>(r.field_count) - 1;
    return DB_OK;
  }
  if (call->work == nullptr || call->work_size < work_needed(keys, n, call->count))
    return DB_BAD_CALL;
  open_data_file(t);  // in db_store's order
  open_key_file(t);
  if (!keys_empty(t, keys, n)) return DB_BAD_CALL;
  auto* base = static_cast<unsigned char*>(call->work);
  base += (8 - reinterpret_cast<std::uintptr_t>(base) % 8) % 8;
  PageTables pt;
  std::uint32_t* numbers = nullptr;
  lay_out(keys, n, call->count, pt, base, &numbers);
  unsigned char* stage = base;

  cache_discard_file(t);
  key_index_discard_file(t);
  // The slots first, as each db_store stores its slot before its keys.
  const RecordNumber next = e.data_headers[std::size_t(t)].next_record;
  const bool in_order = lay_slots(t, *call, stage);
  for (std::size_t i = 0; i < call->count; ++i) {
    if (in_order)
      numbers[i] = static_cast<RecordNumber>(next + i);
    else
      numbers[i] = slot_store(t, call->records + i * call->record_size);
  }
  e.cur_currency = t;
  e.current_currency().current = numbers[call->count - 1];
  Layer layer(t, *call, pt, numbers);
  // Record by record, as the stores make them: keys sharing the file take
  // their new pages' numbers in turn.
  for (int k = 0; k < n; ++k) {
    layer.fold(keys[k]);
    layer.create(keys[k], k, 0);
  }
  for (std::size_t i = 1; i < call->count; ++i)
    for (int k = 0; k < n; ++k) layer.insert(keys[k], k, static_cast<std::uint32_t>(i));
  e.cur_field = r.first_field + static_cast<int>(r.field_count) - 1;
  for (int k = 0; k < n; ++k)
    for (unsigned j = 0; j < keys[k].pages; ++j) {
      const std::uint16_t p = keys[k].chain[j];
      pt.prev[p] = j == 0 ? 0 : keys[k].chain[j - 1];
      pt.next[p] = j + 1 == keys[k].pages ? 0 : keys[k].chain[j + 1];
    }
  write_pages(t, keys, pt, layer, stage);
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
