// The engine against an independent, page-exact model of
// the key page cache, the key page chains and the record slots: random
// stores, modifies, deletes and key walks over two record types that share
// the one cache, compared after every call (status, currency, key file
// headers, every cache slot and the recency order) and, after each flush,
// byte for byte in the key and data files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/engine_state.h"
#include "engine/layout.h"
#include "engine/page_cache.h"
#include "tests/support/engine_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Page = std::array<unsigned char, 512>;

// Replays the same random calls on the engine and on Model, which keeps cache slots, key pages,
// positions and data slots in plain arrays and uses its own byte helpers and comparison. The
// operations store, modify, remove and seek set t_ and f_, and the page helpers below them work on
// that record type and field. Lookups and slot takes change the recency order, so the sequence of
// page accesses is part of what is compared: swapping two of them can break the match even if the
// key pages come out right. Flushes write the model's pages to its disk arrays, from which the
// expected files are built.
unsigned g16(const unsigned char* p) { return unsigned(p[0] | (p[1] << 8)); }
std::uint32_t g32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
void p16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void p32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// ---------------------------------------------------------------------------
// The model.

struct MField {
  const char* name;
  std::uint8_t type;
  unsigned length;
  bool keyed;
  // Selects the entry of first[], page[] and index[] that belongs to this field. Unkeyed fields
  // hold 0 here as well, so keyed has to be tested first.
  int key;
  int index = 0;        // dictionary-wide
  unsigned offset = 0;  // within the data
};

struct MType {
  const char* name;
  std::vector<MField> fields;
  unsigned data_length = 0;
};

int upper(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Orders two field values. Text is compared without regard to ASCII case and ends at the first
// NUL, so "aB" and "Ab" are equal whatever follows them. Other types compare just their first two
// bytes, signed for 0x02, even where the field is 28 or 40 bytes long.
int mcompare(const MField& f, const unsigned char* a, const unsigned char* b) {
  if ((f.type == 0x01 || f.type == 0x81) && f.length > 1) {
    for (unsigned i = 0; i < f.length; ++i) {
      const int ca = upper(a[i]), cb = upper(b[i]);
      // When a has ended, the difference is 0 if b ended too and negative if b goes on, so a
      // shorter text sorts before its extensions.
      if (ca == 0 || ca != cb) return ca - cb;
    }
    return 0;
  }
  long x = g16(a), y = g16(b);
  if (f.type == 0x02) {
    x = static_cast<std::int16_t>(x);
    y = static_cast<std::int16_t>(y);
  }
  return (x > y) - (x < y);
}

// Page number 0 marks a slot that holds no page; its other members may then be leftovers. Bit 0 of
// dirty means the page differs from disk.
struct MSlot {
  int rt = 0, f = 0;
  unsigned page_no = 0;
  Page page{};
  unsigned dirty = 0;
};

// Pages count from 1, so 0 can mean "none" in the links and in first[]. Freed pages form a chain
// that starts at free_page and runs through their next links.
struct MKeyFile {
  unsigned next_page = 1, free_page = 0;
  unsigned first[8] = {};
  std::vector<Page> disk;  // page p at p - 1
};

// Position per key plus the record they share. Page 0 means the key was not positioned, indexes
// count from 1, and current 0 means no current record.
struct MCur {
  unsigned page[8] = {}, index[8] = {};
  std::uint32_t current = 0;
};

struct MData {
  std::uint32_t next_record = 1, free_record = 0;
  unsigned slot_length = 0;
  Bytes file;  // the data area, from offset 32
};

class Model {
 public:
  explicit Model(std::vector<MType> types) : types_(std::move(types)) {
    // Slot 0 starts as the most recently used, so the first page goes into slot 15.
    for (int i = 0; i < 16; ++i) order_[i] = static_cast<std::uint8_t>(i);
    kf_.resize(types_.size());
    cur_.resize(types_.size());
    data_.resize(types_.size());
    for (std::size_t t = 0; t < types_.size(); ++t)
      data_[t].slot_length = 6 + types_[t].data_length;
  }

  // --- cache
  int lookup(int rt, int f, unsigned p) {
    // Page number 0 accepts any cached page of the field, and then the lowest slot number wins,
    // not the most recent use. A hit counts as a use and moves the slot to the front.
    for (int s = 0; s < 16; ++s) {
      const MSlot& c = cache_[s];
      if (c.page_no != 0 && c.rt == rt && c.f == f && (p == 0 || c.page_no == p)) {
        touch(s);
        return s;
      }
    }
    return -1;
  }
  int pos(int s) const {
    for (int i = 0; i < 16; ++i)
      if (order_[i] == s) return i;
    return -1;
  }
  void touch(int s) {
    int i = pos(s);
    for (; i > 0; --i) order_[i] = order_[i - 1];
    order_[0] = static_cast<std::uint8_t>(s);
  }
  // Puts the slot last in the order, so that the next take_lru reuses it before the other slots.
  void demote(int s) {
    for (int i = pos(s); i < 15; ++i) order_[i] = order_[i + 1];
    order_[15] = static_cast<std::uint8_t>(s);
  }
  // Takes the slot at the end of the order, moves it to the front and writes its page back if
  // dirty. The slot comes back zeroed, and key_create and split rely on that for the links and
  // flags they do not set.
  int take_lru() {
    const int v = order_[15];
    for (int i = 15; i > 0; --i) order_[i] = order_[i - 1];
    order_[0] = static_cast<std::uint8_t>(v);
    if (cache_[v].dirty & 1) page_write(v);
    cache_[v] = MSlot{};
    return v;
  }
  int get(int rt, int f, unsigned p) {
    int s = lookup(rt, f, p);
    if (s >= 0) return s;
    s = take_lru();
    page_read(s, rt, f, p);
    return s;
  }
  void page_read(int s, int rt, int f, unsigned p) {
    // at() throws for page 0 or a page beyond the written ones, so a wrong link stops the test
    // here rather than reading other memory.
    cache_[s].page = kf_[rt].disk.at(p - 1);
    cache_[s].rt = rt;
    cache_[s].f = f;
    cache_[s].page_no = p;
  }
  void page_write(int s) {
    auto& disk = kf_[cache_[s].rt].disk;
    // Pages may reach the disk out of order. Writing page 5 while the file ends at page 3 leaves
    // page 4 zeroed until its own write. The dirty bit is left to the caller.
    if (disk.size() < cache_[s].page_no) disk.resize(cache_[s].page_no, Page{});
    disk[cache_[s].page_no - 1] = cache_[s].page;
  }
  void flush() {
    for (MSlot& c : cache_)
      if (c.dirty & 1) {
        page_write(static_cast<int>(&c - cache_));
        c.dirty = 0;
      }
  }

  // --- pages
  unsigned char* pg(int s) { return cache_[s].page.data(); }
  unsigned size() const { return f_->length + 4; }
  // 502 is what the 10 header bytes leave of a 512-byte page. An entry is a 4-byte record number
  // plus the value, so a page takes 12 of Name, 11 of Num, 20 of Code or 15 of Val.
  unsigned cap() const { return 502 / size(); }
  // Entries count from 1. For Name, with 40 bytes an entry, entry 2 starts at byte 50. The header
  // before them holds prev, next, count, entry size and flags, two bytes apiece.
  unsigned char* ent(int s, unsigned j) { return pg(s) + 10 + (j - 1) * size(); }
  unsigned count(int s) { return g16(pg(s) + 4); }
  unsigned prev(int s) { return g16(pg(s)); }
  unsigned next(int s) { return g16(pg(s) + 2); }
  bool full(int s) { return g16(pg(s) + 8) & 1; }
  int cmp(const unsigned char* v, int s, unsigned j) { return mcompare(*f_, v, ent(s, j) + 4); }
  int cmp_first(const unsigned char* v, int s) { return cmp(v, s, 1); }
  int cmp_last(const unsigned char* v, int s) { return cmp(v, s, count(s)); }
  MCur& cur() { return cur_[t_]; }
  MKeyFile& kf() { return kf_[t_]; }
  int k() const { return f_->key; }
  // Makes the entry the position for this key and its record the current one. Positions under the
  // type's other keys stay as they were.
  void land(int s, unsigned j) {
    cur().page[k()] = cache_[s].page_no;
    cur().index[k()] = j;
    cur().current = g32(ent(s, j));
  }

  // Hands out the head of the free chain, or a new page at the end. The freed page must be read to
  // learn the next free one, which costs a cache slot: the page in the last slot is dropped, but
  // the order ends up as before. Clearing page_no keeps lookup from finding the stale copy.
  unsigned page_alloc(int rt) {
    MKeyFile& h = kf_[rt];
    if (h.free_page != 0) {
      const unsigned p = h.free_page;
      int s = take_lru();
      page_read(s, rt, 0, p);
      h.free_page = next(s);
      cache_[s].page_no = 0;
      demote(s);
      return p;
    }
    return h.next_page++;
  }

  // Starts the chain of a field that has no page. The slot is taken before the page number,
  // because page_alloc may take a slot itself and the sequence decides which pages leave the
  // cache.
  void key_create(std::uint32_t rn, const unsigned char* v) {
    int s = take_lru();
    cache_[s].rt = t_;
    cache_[s].f = f_->index;
    const unsigned p = page_alloc(t_);
    cache_[s].page_no = p;
    p16(pg(s) + 4, 1);
    p16(pg(s) + 6, size());
    p32(ent(s, 1), rn);
    std::memcpy(ent(s, 1) + 4, v, f_->length);
    cache_[s].dirty |= 1;
    kf().first[k()] = p;
    cur().page[k()] = p;
    cur().index[k()] = 1;
  }

  // Moves the upper half of a full page to a new page on its right and returns the new slot. A Val
  // page of 15 entries keeps 8 and gives away 7. The right neighbour is marked dirty here; the two
  // halves are marked by page_insert.
  int split(int s) {
    int n = take_lru();
    cache_[n].rt = cache_[s].rt;
    cache_[n].f = cache_[s].f;
    cache_[n].page_no = page_alloc(t_);
    p16(pg(n), cache_[s].page_no);
    p16(pg(n) + 2, next(s));
    if (next(s) != 0) {
      int r = get(t_, f_->index, next(s));
      p16(pg(r), cache_[n].page_no);
      cache_[r].dirty |= 1;
    }
    p16(pg(s) + 2, cache_[n].page_no);
    p16(pg(n) + 6, g16(pg(s) + 6));
    p16(pg(s) + 8, g16(pg(s) + 8) & 0xFE);
    const unsigned c = count(s), m = c / 2;
    p16(pg(n) + 4, m);
    p16(pg(s) + 4, c - m);
    std::memcpy(ent(n, 1), ent(s, c - m + 1), m * size());
    // The vacated entries are zeroed because pages are compared over their full 512 bytes.
    std::memset(ent(s, c - m + 1), 0, m * size());
    return n;
  }

  // Counts the entries not greater than the value, which is the number of entries to insert
  // behind. Equal values are passed over, so a duplicate goes after those already there.
  unsigned scan(int s, const unsigned char* v) {
    unsigned i = 0;
    while (i < count(s) && cmp(v, s, i + 1) >= 0) ++i;
    return i;
  }

  void page_insert(int s, const unsigned char* v, std::uint32_t rn) {
    int n = -1;
    if (full(s)) n = split(s);
    unsigned i = scan(s, v);
    int t = s;
    // If the value is not below anything left in the old page, it belongs in the new one, possibly
    // in front of its first entry.
    if (n >= 0 && i == count(s)) {
      t = n;
      i = scan(n, v);
    }
    const unsigned c = count(t);
    if (i < c) {
      // The entries are moved by way of a borrowed cache slot. That drops the page in the last
      // slot and writes it back if dirty, so a plain memmove would leave the model's cache
      // different. The slot goes back to the end of the order.
      int sc = take_lru();
      const unsigned bytes = (c - i) * size();
      std::memcpy(pg(sc), ent(t, i + 1), bytes);
      std::memcpy(ent(t, i + 2), pg(sc), bytes);
      demote(sc);
    }
    p32(ent(t, i + 1), rn);
    std::memcpy(ent(t, i + 1) + 4, v, f_->length);
    p16(pg(t) + 4, c + 1);
    // The flag is set by the insert that uses up the last place, so the next insert splits before
    // it writes.
    if (c + 1 == cap()) p16(pg(t) + 8, g16(pg(t) + 8) | 1);
    cache_[s].dirty |= 1;
    if (n >= 0) cache_[n].dirty |= 1;
    cur().page[k()] = cache_[t].page_no;
    cur().index[k()] = i + 1;
  }

  // Finds the page for a new entry, starting from a cached page of the field or else from the
  // first one, and walks left or right by comparing with the end entries. The chain must not be
  // empty.
  void key_insert(std::uint32_t rn, const unsigned char* v) {
    int p = lookup(t_, f_->index, 0);
    if (p < 0) p = get(t_, f_->index, kf().first[k()]);
    for (;;) {
      if (cmp_first(v, p) < 0) {
        if (prev(p) == 0) break;
        int q = get(t_, f_->index, prev(p));
        if (cmp_last(v, q) < 0) {
          p = q;
          continue;
        }
        // The value falls between two pages, so it goes to the end of the left one, or to the
        // front of the right one if the left is full.
        if (!full(q)) p = q;
        break;
      }
      if (cmp_last(v, p) < 0 || next(p) == 0) break;
      int q = get(t_, f_->index, next(p));
      if (cmp_first(v, q) >= 0) {
        p = q;
        continue;
      }
      // The same choice from the other side: if p is full and ends at 10 while q starts at 14, a
      // 12 goes to the front of q and p is not split.
      if (full(p)) p = q;
      break;
    }
    page_insert(p, v, rn);
  }

  // Seeks the first entry equal to the value, walking on to the left while the previous page still
  // ends with a value not below it. Without an equal entry it still moves the position, to a
  // neighbour, and returns DB_BEST_GUESS. Needs a chain that is not empty.
  DbStatus key_find(const unsigned char* v) {
    int p = lookup(t_, f_->index, 0);
    if (p < 0) p = get(t_, f_->index, cur().page[k()] != 0 ? cur().page[k()] : kf().first[k()]);
    for (;;) {
      if (cmp_first(v, p) <= 0) {
        if (prev(p) == 0) break;
        int q = get(t_, f_->index, prev(p));
        if (cmp_last(v, q) > 0) break;
        p = q;
        continue;
      }
      if (cmp_last(v, p) <= 0 || next(p) == 0) break;
      int q = get(t_, f_->index, next(p));
      const int c = cmp_first(v, q);
      if (c > 0) {
        p = q;
        continue;
      }
      // The value lies above the last entry of p here. If q begins with it, q has the match; if
      // not, p is kept and the guess becomes its last entry.
      if (c == 0) p = q;
      break;
    }
    DbStatus st = DB_BEST_GUESS;
    unsigned j = 1;
    for (;;) {
      const int c = cmp(v, p, j);
      if (c == 0) {
        st = DB_OK;
        break;
      }
      if (c > 0) {
        if (j < count(p)) {
          ++j;
          continue;
        }
        break;
      }
      // The entry at j is greater than the value. Text stays on it, while number types step back:
      // among 3, 7 and 9 a seek for 8 lands on 7. Entry 1 has nothing before it in the page, so it
      // is kept.
      if (j != 1 && !(f_->type & 1)) --j;
      break;
    }
    land(p, j);
    return st;
  }

  DbStatus key_next() {
    if (cur().current == 0) return DB_NO_CURRENCY;
    if (cur().page[k()] == 0) return DB_NO_CURRENCY;  // never positioned: left open
    int s = get(t_, f_->index, cur().page[k()]);
    const unsigned j = cur().index[k()];
    if (j == count(s)) {
      // The position stays on the last entry, but the page was already fetched and has moved to
      // the front of the cache order.
      if (next(s) == 0) return DB_NO_NEXT;
      land(get(t_, f_->index, next(s)), 1);
    } else {
      land(s, j + 1);
    }
    return DB_OK;
  }
  DbStatus key_prev() {
    if (cur().current == 0) return DB_NO_CURRENCY;
    if (cur().page[k()] == 0) return DB_NO_CURRENCY;  // never positioned: left open
    int s = get(t_, f_->index, cur().page[k()]);
    const unsigned j = cur().index[k()];
    if (j == 1) {
      if (prev(s) == 0) return DB_NO_PREV;
      int q = get(t_, f_->index, prev(s));
      // Stepping back over a page edge enters the previous page at its last entry.
      land(q, count(q));
    } else {
      land(s, j - 1);
    }
    return DB_OK;
  }
  void key_first() { land(get(t_, f_->index, kf().first[k()]), 1); }
  // Walks right from a cached page or the current position rather than from the first page, and
  // touches the pages it passes.
  void key_last() {
    int p = lookup(t_, f_->index, 0);
    if (p < 0) p = get(t_, f_->index, cur().page[k()] != 0 ? cur().page[k()] : kf().first[k()]);
    while (next(p) != 0) p = get(t_, f_->index, next(p));
    land(p, count(p));
  }

  // Removes the entry at the current position, which own_entry must have set. A page with other
  // entries closes the gap; a page with a single entry is unlinked and put on the free chain.
  void key_delete() {
    int s = get(t_, f_->index, cur().page[k()]);
    const unsigned j = cur().index[k()], c = count(s);
    if (c != 1) {
      std::memmove(ent(s, j), ent(s, j + 1), (c - j) * size());
      std::memset(ent(s, c), 0, size());
      p16(pg(s) + 4, c - 1);
      p16(pg(s) + 8, g16(pg(s) + 8) & 0xFE);
      cache_[s].dirty |= 1;
      return;
    }
    const unsigned self = cache_[s].page_no, pv = prev(s), nx = next(s);
    if (pv != 0 && nx != 0) {
      int r = get(t_, f_->index, pv);
      int q = get(t_, f_->index, nx);
      p16(pg(r) + 2, nx);
      p16(pg(q), pv);
      cache_[r].dirty |= 1;
      cache_[q].dirty |= 1;
    } else if (pv != 0) {
      int r = get(t_, f_->index, pv);
      p16(pg(r) + 2, 0);
      cache_[r].dirty |= 1;
    } else if (nx != 0) {
      int q = get(t_, f_->index, nx);
      p16(pg(q), 0);
      cache_[q].dirty |= 1;
    }
    std::memset(ent(s, 1), 0, size());
    // If this was the field's only page, nx is 0 and the chain becomes empty, so the next insert
    // has to go through key_create.
    if (kf().first[k()] == self) kf().first[k()] = nx;
    // The next link now serves the free chain. The neighbours were read into pv and nx before, as
    // this overwrites the link.
    p16(pg(s) + 2, kf().free_page);
    p16(pg(s), 0);
    p16(pg(s) + 4, 0);
    p16(pg(s) + 6, 0);
    kf().free_page = self;
    ++freed_;
    // A freed page is written at once, not at the next flush. This needs page_no, so the slot is
    // given up afterwards, and clearing dirty avoids a second write.
    page_write(s);
    demote(s);
    cache_[s].page_no = 0;
    cache_[s].dirty = 0;
  }

  // --- slots
  unsigned char* slot(int t, std::uint32_t n) {
    // Record numbers count from 1. The pointer is good until slot_alloc enlarges the file, so
    // store allocates before it calls this.
    return data_[t].file.data() + (n - 1) * data_[t].slot_length;
  }
  // Reuses the slot freed last, whose header holds the next free number at byte 2, or else takes a
  // new number and extends the file when needed.
  std::uint32_t slot_alloc(int t) {
    MData& d = data_[t];
    if (d.free_record != 0) {
      const std::uint32_t n = d.free_record;
      d.free_record = g32(slot(t, n) + 2);
      return n;
    }
    const std::uint32_t n = d.next_record++;
    const std::uint32_t start = (n - 1) * d.slot_length;
    const std::uint32_t b = (start + 2047) / 2048 * 2048;
    // The file grows in blocks of 2048 when the slot does not fit before the next boundary. With
    // 57-byte slots, slot 36 starts at 1995 and has 53 bytes left, so a block is added.
    if (b - start < d.slot_length) d.file.resize(d.file.size() + 2048, 0);
    return n;
  }

  // --- operations
  const MField* field_of(int t, const char* name) {
    for (const MField& f : types_[t].fields)
      if (std::strcmp(f.name, name) == 0) return &f;
    return nullptr;
  }

  void own_entry(const unsigned char* v, std::uint32_t r) {
    // Several records can share a key value, so the search goes to the first equal entry and steps
    // on to the one of record r. That also leaves r current again.
    key_find(v);
    while (cur().current != r) ASSERT_EQ(key_next(), DB_OK);
  }

  DbStatus store(int t, const unsigned char* data) {
    t_ = t;
    const std::uint32_t n = slot_alloc(t);
    unsigned char* s = slot(t, n);
    // A reused slot still holds its old data and perhaps a free link, and both must go.
    std::memset(s, 0, data_[t].slot_length);
    p16(s, 6);
    std::memcpy(s + 6, data, types_[t].data_length);
    cur().current = n;
    bool keyed = false, create = false;
    for (const MField& f : types_[t].fields) {
      if (!f.keyed) continue;
      f_ = &f;
      // Decided once, before the first key is added. A record has an entry under each key of its
      // type, so one empty chain means the others are empty too.
      if (!keyed) create = kf().first[f.key] == 0;
      keyed = true;
      if (create)
        key_create(n, data + f.offset);
      else
        key_insert(n, data + f.offset);
    }
    return DB_OK;
  }

  DbStatus modify(int t, const unsigned char* data) {
    t_ = t;
    const std::uint32_t r = cur().current;
    if (r == 0) return DB_NO_CURRENCY;
    unsigned char* s = slot(t, r);
    // The old data is needed to find the old key entries after the slot has been overwritten.
    Bytes old(s + 6, s + 6 + types_[t].data_length);
    std::memcpy(s + 6, data, types_[t].data_length);
    for (const MField& f : types_[t].fields) {
      // Equality is that of the key order. Changing "ab" to "AB" rewrites the record but leaves
      // the key entry with its old bytes.
      if (!f.keyed || mcompare(f, old.data() + f.offset, data + f.offset) == 0) continue;
      f_ = &f;
      own_entry(old.data() + f.offset, r);
      key_delete();
      // The deleted entry may have been the last one of the chain, which then has to be started
      // again.
      if (kf().first[f.key] == 0)
        key_create(r, data + f.offset);
      else
        key_insert(r, data + f.offset);
    }
    return DB_OK;
  }

  DbStatus remove(int t) {
    t_ = t;
    const std::uint32_t r = cur().current;
    if (r == 0) return DB_NO_CURRENCY;
    unsigned char* s = slot(t, r);
    MData& d = data_[t];
    // With no earlier free slot the link is not written, and the header keeps the zeros from
    // store. The record's data stays in the slot either way.
    if (d.free_record != 0) p32(s + 2, d.free_record);
    d.free_record = r;
    Bytes old(s + 6, s + 6 + types_[t].data_length);
    for (const MField& f : types_[t].fields) {
      if (!f.keyed) continue;
      f_ = &f;
      own_entry(old.data() + f.offset, r);
      key_delete();
    }
    // Deleting clears the current record and the positions under all keys, so another delete or
    // modify returns DB_NO_CURRENCY until something is stored or found.
    cur() = MCur{};
    return DB_OK;
  }

  // ops 5 to 9
  DbStatus seek(int op, int t, const char* field, const unsigned char* v) {
    t_ = t;
    f_ = field_of(t, field);
    // An empty chain is answered before the operation is looked at, so even a next or previous
    // without currency gives DB_NOT_FOUND here.
    if (kf().first[k()] == 0) return DB_NOT_FOUND;
    switch (op) {
      case OP_SEEK_FIRST:
        key_first();
        return DB_OK;
      case OP_SEEK_LAST:
        key_last();
        return DB_OK;
      case OP_SEEK_NEXT:
        return key_next();
      case OP_SEEK_PREV:
        return key_prev();
      default:
        return key_find(v);
    }
  }

  std::uint32_t current(int t) const { return cur_[t].current; }
  Bytes record(int t, std::uint32_t n) {
    unsigned char* s = slot(t, n) + 6;
    return Bytes(s, s + types_[t].data_length);
  }
  bool empty(int t) const { return kf_[t].first[0] == 0; }

  std::vector<MType> types_;
  MSlot cache_[16];
  // Slot numbers from the most to the least recently used; a permutation of 0 to 15.
  std::uint8_t order_[16];
  std::vector<MKeyFile> kf_;
  std::vector<MCur> cur_;
  std::vector<MData> data_;
  int t_ = 0;
  // Points into types_, which is not changed after construction.
  const MField* f_ = nullptr;
  int freed_ = 0;
};

// ---------------------------------------------------------------------------

std::vector<MType> model_types() {
  // Long values keep few entries to a page, so splits come often. B_TWO numbers its keys against
  // the order of its fields: Code comes first but uses key 1, and store therefore adds key 1
  // before key 0.
  std::vector<MType> types = {
      {"A_ONE",
       {{"Id", 0x88, 4, false, 0}, {"Name", 0x01, 36, true, 0}, {"Num", 0x02, 40, true, 1}}},
      {"B_TWO",
       {{"Code", 0x81, 20, true, 1}, {"Pad", 0x01, 3, false, 0}, {"Val", 0x82, 28, true, 0}}},
  };
  int index = 0;
  for (MType& t : types) {
    for (MField& f : t.fields) {
      f.index = index++;
      f.offset = t.data_length;
      t.data_length += f.length;
    }
  }
  return types;
}

// Builds the engine's dictionary from the model's own types, so both sides work with the same
// lengths and key numbers.
tools::DictWriter model_dict(const std::vector<MType>& types) {
  tools::DictWriter d;
  for (const MType& t : types) {
    std::vector<tools::FieldSpec> fs;
    for (const MField& f : t.fields)
      fs.push_back({f.name, f.type, static_cast<std::uint16_t>(f.length), f.keyed,
                    static_cast<std::uint16_t>(f.key)});
    d.record(t.name, fs);
  }
  return d;
}

class ExactModel : public testing_support::EngineTest {
 protected:
  void expect_same(const Model& m, const std::string& at) {
    const engine::Engine& e = engine::db();
    for (int i = 0; i < 16; ++i)
      ASSERT_EQ(e.slot_order[i], m.order_[i]) << at << ": slot_order position " << i;
    for (int s = 0; s < 16; ++s) {
      const engine::PageSlot& c = e.cache[std::size_t(s)];
      const MSlot& ms = m.cache_[s];
      ASSERT_EQ(c.page_no, ms.page_no) << at << ": slot " << s;
      // What an empty slot still holds is not compared, as borrowed slots keep leftovers.
      if (c.page_no == 0) continue;
      ASSERT_EQ(c.record_type, ms.rt) << at << ": slot " << s;
      ASSERT_EQ(c.field_index, ms.f) << at << ": slot " << s;
      ASSERT_EQ(c.dirty & 1, ms.dirty & 1) << at << ": slot " << s;
      unsigned char bytes[512];
      engine::cache_page_copy(s, bytes);  // leaves an unread slot unread
      ASSERT_EQ(0, std::memcmp(bytes, ms.page.data(), 512)) << at << ": slot " << s;
    }
    for (std::size_t t = 0; t < m.kf_.size(); ++t) {
      const engine::KeyFileHeader& h = e.key_headers[t];
      if (h.next_page == 0) continue;  // key file not made yet
      ASSERT_EQ(h.next_page, m.kf_[t].next_page) << at;
      ASSERT_EQ(h.free_page, m.kf_[t].free_page) << at;
      for (int k = 0; k < 8; ++k) ASSERT_EQ(h.first_page[k], m.kf_[t].first[k]) << at;
      const engine::CurrencyEntry& c = e.currency[t];
      ASSERT_EQ(c.current, m.cur_[t].current) << at << ": current of " << t;
      for (int k = 0; k < 8; ++k) {
        ASSERT_EQ(c.key_pos[k].page, m.cur_[t].page[k]) << at << ": key " << k;
        ASSERT_EQ(c.key_pos[k].index, m.cur_[t].index[k]) << at << ": key " << k;
      }
    }
  }

  // db_current_record against the entry db_get_currency gives, for every
  // record type and a name that is none: the same number and status, and
  // the engine's cursors left the same.
  void expect_current_records(const std::vector<MType>& types, const std::string& at) {
    engine::Engine& e = engine::db();
    std::vector<const char*> names{"NO_SUCH"};
    for (const MType& t : types) names.push_back(t.name);
    for (const char* name : names) {
      // From the cursors of another type, so that the move shows.
      e.cur_record = e.cur_currency = int(types.size()) - 1;
      unsigned char entry[DB_CURRENCY_SIZE] = {};
      const DbStatus literal = db_get_currency(name, entry);
      const int record_then = e.cur_record, currency_then = e.cur_currency;
      e.cur_record = e.cur_currency = int(types.size()) - 1;
      // The odd start value shows whether a failed call leaves the output alone: for the unknown
      // name it must still be there.
      RecordNumber n = 0xDEADBEEF;
      ASSERT_EQ(db_current_record(name, &n), literal) << at << ": " << name;
      ASSERT_EQ(n, literal == DB_OK ? g32(entry + 32) : 0xDEADBEEF) << at << ": " << name;
      ASSERT_EQ(e.cur_record, record_then) << at << ": " << name;
      ASSERT_EQ(e.cur_currency, currency_then) << at << ": " << name;
    }
  }

  void expect_files(const Model& m, const std::string& at) {
    for (std::size_t t = 0; t < m.kf_.size(); ++t) {
      const MKeyFile& k = m.kf_[t];
      Bytes want(32, 0);
      // Twelve characters and the NUL fill the 13 bytes given; type 1 yields VL010001.key. The NUL
      // is then overwritten by nothing but zeros or the field at 12.
      std::snprintf(reinterpret_cast<char*>(want.data()), 13, "VL01%4.4d.key", int(t));
      p16(&want[12], k.next_page);
      p16(&want[14], k.free_page);
      for (int i = 0; i < 8; ++i) p16(&want[16 + 2 * i], k.first[i]);
      for (const Page& p : k.disk) want.insert(want.end(), p.begin(), p.end());
      // A type without a store so far may have no key file, or just a header, and both are
      // accepted.
      const bool untouched = k.next_page == 1 && m.data_[t].next_record == 1;
      if (untouched && file_size(key_name(int(t))) <= 32) continue;  // not made yet
      ASSERT_EQ(file_bytes(key_name(int(t))), want) << at << ": key file " << t;

      const MData& d = m.data_[t];
      Bytes dat(32, 0);
      std::snprintf(reinterpret_cast<char*>(dat.data()), 13, "VL01%4.4d.dat", int(t));
      p32(&dat[12], d.next_record);
      p32(&dat[16], d.free_record);
      p16(&dat[20], d.slot_length);
      dat.insert(dat.end(), d.file.begin(), d.file.end());
      ASSERT_EQ(file_bytes(data_name(int(t))), dat) << at << ": data file " << t;
    }
  }
};

Bytes text_value(std::mt19937& rng, unsigned length) {
  static const char kLetters[] = "abAB";
  Bytes v(length, 0);
  // One to three letters out of a and b make 14 different keys once case is ignored, so duplicates
  // and seeks that hit are frequent.
  const int n = 1 + int(rng() % 3);
  for (int i = 0; i < n; ++i) v[std::size_t(i)] = kLetters[rng() % 4];
  // Bytes behind the NUL take no part in the order but are stored.
  for (unsigned i = unsigned(n) + 1; i < length; ++i) v[i] = static_cast<unsigned char>(rng());
  return v;
}
Bytes number_value(std::mt19937& rng, unsigned length, bool is_signed) {
  Bytes v(length, 0);
  // Gives -15 to 15 or 0 to 30. The bytes from 2 on are random and do not affect the order, but
  // they must still arrive in the files unchanged.
  const int x = is_signed ? int(rng() % 31) - 15 : int(rng() % 31);
  p16(v.data(), static_cast<unsigned>(x) & 0xFFFF);
  for (unsigned i = 2; i < length; ++i) v[i] = static_cast<unsigned char>(rng());
  return v;
}
Bytes field_value(std::mt19937& rng, const MField& f) {
  if (f.type == 0x01 || f.type == 0x81) return text_value(rng, f.length);
  if (f.type == 0x02 || f.type == 0x82) return number_value(rng, f.length, f.type == 0x02);
  Bytes v(f.length);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

TEST_F(ExactModel, PagesCacheOrderAndFilesFollowTheModelExactly) {
  const std::vector<MType> types = model_types();
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int t = 0; t < 2; ++t) {
      // Each seed starts with an empty database to match the fresh model.
      std::filesystem::remove(host_file(key_name(t)));
      std::filesystem::remove(host_file(data_name(t)));
    }
    ASSERT_EQ(open_db(model_dict(types)), DB_OK);
    Model m(types);
    std::mt19937 rng(seed);
    for (int step = 0; step < 4000; ++step) {
      const int t = int(rng() % 2);
      const MType& ty = types[std::size_t(t)];
      const std::string at = "step " + std::to_string(step);
      const unsigned dice = rng() % 100;
      // Alternate growing and shrinking, so that pages split and empty.
      const int store_bias = (step / 500) % 2 == 0 ? 50 : 12;
      DbStatus got = 0, want = 0;
      // In the growing phases 50 of 100 throws store and 10 delete; in the shrinking ones it is 12
      // and 48. The shares of modify (12), seeks (25) and flush (3) do not change.
      if (dice < unsigned(store_bias)) {
        Bytes data;
        for (const MField& f : ty.fields) {
          Bytes v = field_value(rng, f);
          data.insert(data.end(), v.begin(), v.end());
        }
        got = db_store(ty.name, data.data());
        want = m.store(t, data.data());
      } else if (dice < 60) {
        if (m.current(t) == 0) {  // position first, by a key value
          // Picks one of the keyed fields, which are 1 and 2 in A_ONE and 0 and 2 in B_TWO.
          const MField& f = ty.fields[t == 0 ? 1 + rng() % 2 : 2 * (rng() % 2)];
          const Bytes v = field_value(rng, f);
          ASSERT_EQ(db_seek_key(ty.name, f.name, v.data()),
                    m.seek(OP_SEEK_KEY, t, f.name, v.data()))
              << at;
        }
        got = db_delete(ty.name);
        want = m.remove(t);
      } else if (dice < 72) {
        Bytes data;
        // Without a current record the call is still made, with zeros, so that the refusal is
        // compared too.
        if (m.current(t) != 0)
          data = m.record(t, m.current(t));
        else
          data.assign(ty.data_length, 0);
        for (const MField& f : ty.fields) {
          if (rng() % 2) continue;
          Bytes v = field_value(rng, f);
          std::copy(v.begin(), v.end(), data.begin() + f.offset);
        }
        got = db_modify(ty.name, data.data());
        want = m.modify(t, data.data());
      } else if (dice < 97) {
        const MField* keys[2];
        int nk = 0;
        for (const MField& f : ty.fields)
          if (f.keyed) keys[nk++] = &f;
        const MField& f = *keys[rng() % 2];
        const int op = OP_SEEK_FIRST + int(rng() % 5);
        const Bytes v = field_value(rng, f);
        got = db_call(op, ty.name, f.name, v.data());
        want = m.seek(op, t, f.name, v.data());
      } else {
        got = db_flush();
        m.flush();
        ASSERT_EQ(got, DB_OK) << at;
        ASSERT_NO_FATAL_FAILURE(expect_files(m, at));
      }
      ASSERT_EQ(got, want) << at;
      ASSERT_NO_FATAL_FAILURE(expect_same(m, at));
      ASSERT_NO_FATAL_FAILURE(expect_current_records(types, at));
      // The assertion inside own_entry leaves just that function, so a failure there is caught
      // here before the next step.
      if (HasFatalFailure()) return;
    }
    ASSERT_EQ(db_flush(), DB_OK);
    m.flush();
    ASSERT_NO_FATAL_FAILURE(expect_files(m, "end"));
    EXPECT_GT(m.freed_, 20);  // the run emptied pages, not only split them
    ASSERT_EQ(db_close(), DB_OK);
    unsigned char entry[DB_CURRENCY_SIZE];
    // After the close both calls must refuse, and n must keep its 7.
    RecordNumber n = 7;
    ASSERT_EQ(db_get_currency(types[0].name, entry), DB_BAD_CALL);
    ASSERT_EQ(db_current_record(types[0].name, &n), DB_BAD_CALL);
    ASSERT_EQ(n, 7u);
  }
}

}  // namespace
