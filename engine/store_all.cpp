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
// Chain positions a segment of a chain holds.
constexpr unsigned kSegment = 64;
// Bytes of a text value's folded form that a head holds.
constexpr unsigned kHeadBytes = 16;

// A value's head: for a text key the first 16 bytes of its folded form
// (key_text_form) as two big-endian words, so that comparing heads orders
// as the key does until two heads are equal; for other keys zero, so that
// every comparison goes to the values.
struct Head {
  std::uint64_t hi = 0, lo = 0;
};

// Part of a key's chain, in chain order: the pages and the heads of their
// first values.
struct Segment {
  Head head[kSegment];
  std::uint16_t page[kSegment];
  unsigned count;
};

// A chain position: the segment's place in the chain, and the position in
// the segment.
struct Position {
  unsigned s = 0, j = 0;
};

// One key of the record type while its pages are laid.
struct LaidKey {
  KeyRef key;
  unsigned offset = 0;  // of the key's value within the record data
  bool exact = false;   // heads alone order the values (text of 16 bytes at most)
  unsigned pages = 0;
  unsigned room = 0;  // chain pages the bound allows
  // The chain: segments (`used` of `segments_room`), their numbers in chain
  // order and the heads of their first pages.
  Segment* segments = nullptr;
  unsigned segments_room = 0;
  unsigned used = 0;
  std::uint16_t* order = nullptr;
  Head* order_head = nullptr;
  // Where the last insert put its entry, and whether the next is to try
  // there first (the one before went there too, or the try was right).
  Position last;
  bool near = false;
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
      keys[n].exact = keys[n].key.text && keys[n].key.length <= kHeadBytes;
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

// The key file's pages while they are laid, by page number: each page's
// entries (up to `stride`: their heads and record indices), count, full
// flag, owning key and, at the end, its neighbours.
struct PageTables {
  unsigned stride = 0;
  std::size_t block = 0;  // bytes of a page's entries
  unsigned char* entries = nullptr;
  std::uint16_t* counts = nullptr;
  std::uint16_t* prev = nullptr;
  std::uint16_t* next = nullptr;
  std::uint8_t* full = nullptr;
  std::uint8_t* key = nullptr;  // which of the LaidKeys owns the page

  Head* heads(std::uint16_t p) const {
    return reinterpret_cast<Head*>(entries + std::size_t(p) * block);
  }
  std::uint32_t* index(std::uint16_t p) const {
    return reinterpret_cast<std::uint32_t*>(heads(p) + stride);
  }
};

// The work area, in order: the stage buffer; the record numbers (used only
// where the slots are not the next ones in order); the page tables; the
// chains.  With base null only the size is found; else every table is
// carved from base, which is 8-byte aligned.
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
  *numbers = reinterpret_cast<std::uint32_t*>(take(count * sizeof(std::uint32_t), 4));
  pt.stride = stride;
  pt.block = (stride * (sizeof(Head) + sizeof(std::uint32_t)) + 7) / 8 * 8;
  pt.entries = take(pages * pt.block, 8);
  for (int i = 0; i < n; ++i) {
    LaidKey& lk = keys[i];
    lk.room = pages_bound(lk.key, count);
    lk.segments_room = lk.room / (kSegment / 2) + 2;
    lk.segments = reinterpret_cast<Segment*>(take(lk.segments_room * sizeof(Segment), 8));
    lk.order_head = reinterpret_cast<Head*>(take(lk.segments_room * sizeof(Head), 8));
    lk.order = reinterpret_cast<std::uint16_t*>(take(lk.segments_room * 2, 2));
  }
  pt.counts = reinterpret_cast<std::uint16_t*>(take(pages * sizeof(std::uint16_t), 2));
  pt.prev = reinterpret_cast<std::uint16_t*>(take(pages * sizeof(std::uint16_t), 2));
  pt.next = reinterpret_cast<std::uint16_t*>(take(pages * sizeof(std::uint16_t), 2));
  pt.full = take(pages, 1);
  pt.key = take(pages, 1);
  return at + 8;  // room to align base
}

std::size_t work_needed(LaidKey* keys, int n, std::size_t count) {
  PageTables pt;
  std::uint32_t* numbers = nullptr;
  return lay_out(keys, n, count, pt, nullptr, &numbers);
}

std::uint64_t big_endian(const unsigned char* p) {
  return std::uint64_t(p[0]) << 56 | std::uint64_t(p[1]) << 48 | std::uint64_t(p[2]) << 40 |
         std::uint64_t(p[3]) << 32 | std::uint64_t(p[4]) << 24 | std::uint64_t(p[5]) << 16 |
         std::uint64_t(p[6]) << 8 | std::uint64_t(p[7]);
}

// How many of the n heads h (in order) are not above v: `tie(m)` decides
// for a head m equal to v.  The halving is made without a branch on the
// heads' order.
template <typename Tie>
unsigned not_above(const Head* h, unsigned n, Head v, Tie&& tie) {
  if (n == 0) return 0;
  auto fits = [&](unsigned m) -> bool {
    const std::uint64_t hi = h[m].hi, lo = h[m].lo;
    const bool same = (hi == v.hi) & (lo == v.lo);
    if (same) return tie(m);
    return ((hi < v.hi) | ((hi == v.hi) & (lo < v.lo))) != 0;
  };
  unsigned base = 0;
  while (n > 1) {
    const unsigned half = n / 2;
    base = fits(base + half) ? base + half : base;
    n -= half;
  }
  return base + (fits(base) ? 1 : 0);
}

class Layer {
 public:
  Layer(int t, const StoreAllCall& call, const PageTables& pt, const std::uint32_t* numbers)
      : t_(t), call_(call), pt_(pt), numbers_(numbers) {}

  // Record i's value of the key.
  const unsigned char* value(const LaidKey& lk, std::uint32_t i) const {
    return call_.records + std::size_t(i) * call_.record_size + lk.offset;
  }
  // The record number of record i.
  RecordNumber number(std::uint32_t i) const { return numbers_[i]; }

  void create(LaidKey& lk, int which, std::uint32_t i) {
    const std::uint16_t p = alloc(which);
    const Head v = head(lk, i);
    put_entry(p, 0, v, i);
    pt_.counts[p] = 1;
    db().key_header(t_).first_page[lk.key.k] = p;
    Segment& g = lk.segments[0];
    g.count = 1;
    g.page[0] = p;
    g.head[0] = v;
    lk.order[0] = 0;
    lk.order_head[0] = v;
    lk.used = 1;
    lk.pages = 1;
    db().current_currency().key_pos[lk.key.k] = KeyPosition{p, 1};
  }

  void insert(LaidKey& lk, int which, std::uint32_t i) {
    const Head v = head(lk, i);
    // The last chain position whose first value is not above the value,
    // and whether there is one: where the last insert went, when the value
    // lies between that page's first value and the next page's (the chain
    // is in order, so the search would stop there too).
    Position at;
    const bool hinted = lk.near && between(lk, lk.last, v, i);
    bool found = hinted;
    if (hinted) {
      at = lk.last;
    } else {
      const unsigned s = not_above(lk.order_head, lk.used, v, [&](unsigned m) {
        return tie(lk, i, pt_.index(lk.segments[lk.order[m]].page[0])[0]);
      });
      found = s != 0;
      if (found) {
        at.s = s - 1;
        const Segment& g = segment(lk, at);
        // The segment's first value is not above it.
        at.j = not_above(g.head + 1, g.count - 1, v,
                         [&](unsigned m) { return tie(lk, i, pt_.index(g.page[m + 1])[0]); });
      }
    }
    if (found) {
      const Segment& g = segment(lk, at);
      const std::uint16_t p = g.page[at.j];
      const unsigned last = pt_.counts[p] - 1u;
      const bool below_last = compare(lk, v, i, pt_.heads(p)[last], pt_.index(p)[last]) < 0;
      if (!below_last && pt_.full[p] != 0) {
        if (at.j + 1 < g.count) {
          ++at.j;
        } else if (at.s + 1 < lk.used) {
          ++at.s;
          at.j = 0;
        }
      }
    }
    const Position put = put_in(lk, which, at, v, i);
    lk.near = hinted || (put.s == lk.last.s && put.j == lk.last.j);
    lk.last = put;
  }

  // The chain's pages in order: each page's neighbours.
  void link(const LaidKey& lk) const {
    std::uint16_t before = 0;
    for (unsigned s = 0; s < lk.used; ++s) {
      const Segment& g = lk.segments[lk.order[s]];
      for (unsigned j = 0; j < g.count; ++j) {
        const std::uint16_t p = g.page[j];
        pt_.prev[p] = before;
        if (before != 0) pt_.next[before] = p;
        before = p;
      }
    }
    pt_.next[before] = 0;
  }

 private:
  static Segment& segment(LaidKey& lk, Position at) { return lk.segments[lk.order[at.s]]; }

  Head head(const LaidKey& lk, std::uint32_t i) const {
    if (!lk.key.text) return Head{};
    unsigned char form[kHeadBytes] = {};
    key_text_form(value(lk, i), std::min(lk.key.length, kHeadBytes), form);
    return Head{big_endian(form), big_endian(form + 8)};
  }

  // Record a, of head va, against record b, of head vb, in the key's order.
  int compare(const LaidKey& lk, Head va, std::uint32_t a, Head vb, std::uint32_t b) const {
    if (va.hi != vb.hi) return va.hi < vb.hi ? -1 : 1;
    if (va.lo != vb.lo) return va.lo < vb.lo ? -1 : 1;
    if (lk.exact) return 0;
    return key_order(lk.key, value(lk, a), value(lk, b));
  }
  // Record a against record b when their heads are the same: true when b
  // is not above a.
  bool tie(const LaidKey& lk, std::uint32_t a, std::uint32_t b) const {
    return lk.exact || key_order(lk.key, value(lk, a), value(lk, b)) >= 0;
  }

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

  void put_entry(std::uint16_t p, unsigned j, Head v, std::uint32_t a) const {
    pt_.heads(p)[j] = v;
    pt_.index(p)[j] = a;
  }

  // Page p at chain position `at` has a new first value.
  static void note_first(LaidKey& lk, Position at, Head v) {
    segment(lk, at).head[at.j] = v;
    if (at.j == 0) lk.order_head[at.s] = v;
  }

  // The entries of page p not greater than record a (the page is in order).
  unsigned not_greater(const LaidKey& lk, std::uint16_t p, Head v, std::uint32_t a) const {
    const std::uint32_t* index = pt_.index(p);
    return not_above(pt_.heads(p), pt_.counts[p], v,
                     [&](unsigned m) { return tie(lk, a, index[m]); });
  }

  // A new page after chain position `at` (which moves when its segment is
  // split to make room): its position.
  Position insert_after(LaidKey& lk, Position& at, std::uint16_t n, Head first) {
    if (segment(lk, at).count == kSegment) {
      if (lk.used == lk.segments_room) fail_call();  // cannot happen: the bound holds
      const unsigned half = kSegment / 2;
      const auto q = static_cast<std::uint16_t>(lk.used);
      Segment& g = segment(lk, at);
      Segment& h = lk.segments[q];
      h.count = kSegment - half;
      std::memcpy(h.head, g.head + half, h.count * sizeof *h.head);
      std::memcpy(h.page, g.page + half, h.count * sizeof *h.page);
      g.count = half;
      const unsigned to = at.s + 1;
      const std::size_t after = lk.used - to;
      std::memmove(lk.order + to + 1, lk.order + to, after * sizeof *lk.order);
      std::memmove(lk.order_head + to + 1, lk.order_head + to, after * sizeof *lk.order_head);
      lk.order[to] = q;
      lk.order_head[to] = h.head[0];
      ++lk.used;
      if (at.j >= half) {
        at.s = to;
        at.j -= half;
      }
    }
    Segment& g = segment(lk, at);
    const unsigned j = at.j + 1;
    const std::size_t after = g.count - j;
    std::memmove(g.head + j + 1, g.head + j, after * sizeof *g.head);
    std::memmove(g.page + j + 1, g.page + j, after * sizeof *g.page);
    g.head[j] = first;
    g.page[j] = n;
    ++g.count;
    ++lk.pages;
    return Position{at.s, j};
  }

  // page_split of the page at chain position `at`: the new page's number
  // and position.
  std::uint16_t split(LaidKey& lk, int which, Position& at, Position& placed) {
    if (lk.pages == lk.room) fail_call();  // cannot happen: the bound holds
    const std::uint16_t p = segment(lk, at).page[at.j];
    const std::uint16_t n = alloc(which);
    pt_.full[p] = 0;
    const unsigned count = pt_.counts[p];
    const unsigned moved = count / 2;
    const unsigned kept = count - moved;
    pt_.counts[n] = static_cast<std::uint16_t>(moved);
    pt_.counts[p] = static_cast<std::uint16_t>(kept);
    std::memcpy(pt_.heads(n), pt_.heads(p) + kept, moved * sizeof(Head));
    std::memcpy(pt_.index(n), pt_.index(p) + kept, moved * sizeof(std::uint32_t));
    placed = insert_after(lk, at, n, pt_.heads(n)[0]);
    return n;
  }

  // True when the first value at chain position `at` is not above record
  // a (of head v) and the next position's first value, if any, is above it.
  bool between(LaidKey& lk, Position at, Head v, std::uint32_t a) const {
    const Segment& g = segment(lk, at);
    if (compare(lk, v, a, g.head[at.j], pt_.index(g.page[at.j])[0]) < 0) return false;
    const Segment* h = &g;
    unsigned j = at.j + 1;
    if (j == g.count) {
      if (at.s + 1 == lk.used) return true;
      h = &lk.segments[lk.order[at.s + 1]];
      j = 0;
    }
    return compare(lk, v, a, h->head[j], pt_.index(h->page[j])[0]) < 0;
  }

  // page_insert into the page at chain position `at`: the position of the
  // page that takes the entry.
  Position put_in(LaidKey& lk, int which, Position at, Head v, std::uint32_t a) {
    std::uint16_t target = segment(lk, at).page[at.j];
    std::uint16_t n = 0;
    Position placed;
    if (pt_.full[target] != 0) n = split(lk, which, at, placed);
    unsigned i = not_greater(lk, target, v, a);
    if (n != 0 && i == pt_.counts[target]) {
      target = n;
      at = placed;
      i = not_greater(lk, n, v, a);
    }
    const unsigned count = pt_.counts[target];
    const std::size_t after = count - i;
    std::memmove(pt_.heads(target) + i + 1, pt_.heads(target) + i, after * sizeof(Head));
    std::memmove(pt_.index(target) + i + 1, pt_.index(target) + i, after * sizeof(std::uint32_t));
    put_entry(target, i, v, a);
    if (i == 0) note_first(lk, at, v);
    pt_.counts[target] = static_cast<std::uint16_t>(count + 1);
    if (count + 1 == lk.key.capacity) pt_.full[target] = 1;
    db().current_currency().key_pos[lk.key.k] =
        KeyPosition{target, static_cast<std::uint16_t>(i + 1)};
    return at;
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
    write_staged(
        file, zeros_from, grown - zeros_from, stage, kStageBytes,
        [](unsigned char* out, std::uint64_t, std::size_t bytes) { std::memset(out, 0, bytes); });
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
                   const std::uint32_t* e = pt.index(p);
                   for (unsigned j = 0; j < pt.counts[p]; ++j) {
                     unsigned char* en =
                         page::entry(pg, static_cast<int>(j) + 1, static_cast<int>(lk.key.size));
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
  for (int k = 0; k < n; ++k) layer.create(keys[k], k, 0);
  for (std::size_t i = 1; i < call->count; ++i)
    for (int k = 0; k < n; ++k) layer.insert(keys[k], k, static_cast<std::uint32_t>(i));
  e.cur_field = r.first_field + static_cast<int>(r.field_count) - 1;
  for (int k = 0; k < n; ++k) layer.link(keys[k]);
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
