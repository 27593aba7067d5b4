// The key index: lanes over key chains, their upkeep, and key_find's walk
// computed instead of performed (see key_index.h).
#include "engine/key_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/engine_state.h"
#include "engine/io_trap.h"
#include "engine/key_chain.h"
#include "engine/key_compare.h"
#include "engine/layout.h"
#include "engine/page_cache.h"
#include "platform/dos.h"

namespace engine {

namespace {

constexpr std::size_t kMemberBytes = 65536 / 8;
constexpr std::size_t kFieldSlots = 65536;
bool g_enabled = true;
bool g_unread = true;         // walks may leave the slots they fill unread
std::uint32_t g_version = 0;  // lane versions are never reused
std::uint64_t g_epoch = 0;    // nor their epochs

constexpr std::uint16_t kNoPair = 0xFFFF;

// Bytes one page takes in a lane: page number, full flag, the number of
// its values and the two values.
std::size_t page_bytes(unsigned length) { return 2 + 1 + 2 + 2 * std::size_t(length); }

unsigned char* pair_of(const IndexLane& l, std::uint16_t n) {
  return l.values + std::size_t(n) * 2 * l.length;
}
const unsigned char* first_of(const IndexLane& l, unsigned j) { return pair_of(l, l.value_at[j]); }
const unsigned char* last_of(const IndexLane& l, unsigned j) {
  return pair_of(l, l.value_at[j]) + l.length;
}

// A pair of values for a page coming in: one freed before, else a new one.
// There is one while the lane holds fewer pages than its capacity.
std::uint16_t take_pair(IndexLane& l) {
  if (l.spare == kNoPair) return l.unused++;
  const std::uint16_t n = l.spare;
  std::memcpy(&l.spare, pair_of(l, n), sizeof l.spare);
  return n;
}
void give_pair(IndexLane& l, std::uint16_t n) {
  std::memcpy(pair_of(l, n), &l.spare, sizeof l.spare);
  l.spare = n;
}

// Value v as the lane holds it: in the folded form for text keys.
void form(const IndexLane& l, const unsigned char* v, unsigned char* out) {
  if (l.folded)
    key_text_form(v, l.length, out);
  else
    std::memcpy(out, v, l.length);
}
// Whether value v is held as `held` (form(v) is held): for text, the
// comparison with the form, which folds alike and stops where v ends,
// finds them equal exactly then.
bool held_as(const IndexLane& l, const unsigned char* v, const unsigned char* held) {
  return l.folded ? key_text_compare(v, held, l.length) == 0 : std::memcmp(v, held, l.length) == 0;
}
// The key's order of two values as the lane holds them.
int lane_order(const IndexLane& l, const KeyRef& key, const unsigned char* a,
               const unsigned char* b) {
  if (!l.folded) return key_order(key, a, b);
  // memcmp, eight bytes at a time as big-endian numbers.
  unsigned i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= l.length; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + i, sizeof x);
      std::memcpy(&y, b + i, sizeof y);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
  }
  for (; i < l.length; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}
bool is_member(const IndexLane& l, std::uint16_t p) { return (l.members[p >> 3] >> (p & 7)) & 1; }
void set_member(IndexLane& l, std::uint16_t p, bool on) {
  if (on)
    l.members[p >> 3] = std::uint8_t(l.members[p >> 3] | (1u << (p & 7)));
  else
    l.members[p >> 3] = std::uint8_t(l.members[p >> 3] & ~(1u << (p & 7)));
}

// Keys whose comparison orders every pair of values consistently: text,
// and the integer types.  Floating-point values (not-a-number equals
// everything) and unknown types keep the literal walk.
bool orderable(const KeyRef& key) {
  if (key.text) return true;
  switch (key.field->type) {
    case field_type::kChar:
    case field_type::kUnsignedChar:
    case field_type::kShort:
    case field_type::kInt:
    case field_type::kUnsignedShort:
    case field_type::kUnsignedInt:
    case field_type::kLong:
    case field_type::kUnsignedLong:
      return true;
    default:
      return false;
  }
}

IndexLane* lane_of(const KeyRef& key) {
  for (IndexLane& l : db().index_lanes)
    if (l.used && l.rt == key.rt && l.f == key.f) return &l;
  return nullptr;
}

void drop(IndexLane& l) { l.used = false; }

// Positions shift: the positions found for slots are stale.
void shifted(IndexLane& l) { l.version = ++g_version; }
// The lane's content changes: the values found agreeing are to be found again.
void changed(IndexLane& l) { l.epoch = ++g_epoch; }

// Slot s holds the page at position j, whose values the lane took from
// the slot's bytes as they now are: found agreeing, as a walk would find
// it (its header is looked at again by every walk).
void agreed_at(IndexLane& l, int s, unsigned j) {
  l.slot_version[s] = l.version;
  l.slot_page[s] = cache_slot(s).page_no;
  l.slot_position[s] = int(j);
  l.agreed_stamp[s] = db().slot_stamp[s];
  l.agreed_epoch[s] = l.epoch;
}

// Positions from `from` on move by `by` (a page came in or left there):
// the positions found for slots follow.
void moved(IndexLane& l, unsigned from, int by) {
  for (int s = 0; s < kCacheSlots; ++s)
    if (l.slot_version[s] == l.version && l.slot_position[s] >= int(from)) l.slot_position[s] += by;
}

// The slot holding page p of the key exactly as cache_lookup would match
// it, without touching the cache's order; -1 when none.
int slot_holding(const KeyRef& key, std::uint16_t p) {
  for (int s = 0; s < kCacheSlots; ++s) {
    const PageSlot& slot = db().cache[std::size_t(s)];
    if (slot.page_no == p && slot.record_type == key.rt && slot.field_index == key.f) return s;
  }
  return -1;
}

// Page p's bytes as the walk would see them: the cached image, else the
// file's.  False when the file does not give them.
bool page_bytes_of(const KeyRef& key, std::uint16_t p, unsigned char* out) {
  const int s = slot_holding(key, p);
  if (s >= 0) {
    std::memcpy(out, cache_page(s), kPageSize);
    return true;
  }
  // Through the pager, which holds what the transaction wrote.
  const int file = db().key_file_index(key.rt);
  const FileEntry& fe = db().files[std::size_t(file)];
  if (fe.handle == dos::kNoHandle || !db().pager) return false;
  return db().pager->peek(file, page::offset(p), out, kPageSize) == kPageSize;
}

bool page_sound(const KeyRef& key, const unsigned char* pg, std::uint16_t self) {
  const std::uint16_t next_page = db().key_header(key.rt).next_page;
  const unsigned count = page::count(pg);
  auto link_ok = [&](std::uint16_t link) {
    return link == 0 || (link < next_page && link != self);
  };
  return page::entry_size(pg) == key.size && count >= 1 && count <= key.capacity &&
         page::is_full(pg) == (count == key.capacity) && link_ok(page::prev(pg)) &&
         link_ok(page::next(pg));
}

void store_page(IndexLane& l, const KeyRef& key, unsigned j, std::uint16_t p,
                const unsigned char* pg) {
  l.pages[j] = p;
  l.full[j] = page::is_full(pg) ? 1 : 0;
  unsigned char* pair = pair_of(l, l.value_at[j]);
  form(l, page::entry(pg, 1, int(key.size)) + 4, pair);
  form(l, page::entry(pg, page::count(pg), int(key.size)) + 4, pair + l.length);
}

// Values in order around position j: first <= last on the page, the last
// of the page before at or below its first, its last at or below the first
// of the page after.
bool in_order_at(const IndexLane& l, const KeyRef& key, unsigned j) {
  if (lane_order(l, key, first_of(l, j), last_of(l, j)) > 0) return false;
  if (j > 0 && lane_order(l, key, last_of(l, j - 1), first_of(l, j)) > 0) return false;
  if (j + 1 < l.count && lane_order(l, key, last_of(l, j), first_of(l, j + 1)) > 0) return false;
  return true;
}

// A lane for the key, built from its chain; nullptr when the chain is not
// sound, does not fit, or no lane is free.
IndexLane* build(const KeyRef& key) {
  Engine& e = db();
  if (!e.index_block || !orderable(key) || key.f < 0 || std::size_t(key.f) >= kFieldSlots)
    return nullptr;
  std::uint8_t& builds = e.index_builds[std::size_t(key.f)];
  if (builds >= kIndexRebuilds) return nullptr;
  IndexLane* lane = nullptr;
  for (IndexLane& l : e.index_lanes)
    if (!l.used) {
      lane = &l;
      break;
    }
  if (lane == nullptr) return nullptr;
  ++builds;
  IndexLane& l = *lane;
  l.rt = key.rt;
  l.f = key.f;
  l.length = key.length;
  l.count = 0;
  l.capacity = unsigned(
      std::min<std::size_t>(65535, (kIndexLaneBytes - kMemberBytes) / page_bytes(key.length)));
  std::memset(l.members, 0, kMemberBytes);
  l.value_at = l.pages + l.capacity;
  l.full = reinterpret_cast<std::uint8_t*>(l.value_at + l.capacity);
  l.values = l.full + l.capacity;
  l.spare = kNoPair;
  l.unused = 0;
  l.folded = key.text;

  const KeyFileHeader& h = e.key_header(key.rt);
  unsigned char pg[kPageSize];
  std::uint16_t prev = 0;
  for (std::uint16_t p = h.first_page[key.k]; p != 0;) {
    if (p >= h.next_page || is_member(l, p) || l.count >= l.capacity) return nullptr;
    if (!page_bytes_of(key, p, pg) || !page_sound(key, pg, p) || page::prev(pg) != prev)
      return nullptr;
    l.value_at[l.count] = take_pair(l);
    store_page(l, key, l.count, p, pg);
    set_member(l, p, true);
    ++l.count;
    if (!in_order_at(l, key, l.count - 1)) return nullptr;
    prev = p;
    p = page::next(pg);
  }
  if (l.count == 0) return nullptr;
  shifted(l);
  changed(l);
  l.used = true;
  return lane;
}

// Chain position of page p whose first value is `first`: among the pages
// whose first value equals it.  -1 when it is not there.
int position_of(const IndexLane& l, const KeyRef& key, std::uint16_t p,
                const unsigned char* first) {
  unsigned lo = 0, hi = l.count;  // first position whose first value >= first
  while (lo < hi) {
    const unsigned mid = (lo + hi) / 2;
    if (lane_order(l, key, first_of(l, mid), first) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (unsigned j = lo; j < l.count && lane_order(l, key, first_of(l, j), first) == 0; ++j)
    if (l.pages[j] == p) return int(j);
  return -1;
}

int position_of_slot(IndexLane& l, const KeyRef& key, int s) {
  const PageSlot& slot = cache_slot(s);
  if (!is_member(l, slot.page_no)) return -1;
  if (l.slot_version[s] == l.version && l.slot_page[s] == slot.page_no) {
    const int pos = l.slot_position[s];
    if (pos >= 0 && unsigned(pos) < l.count && l.pages[pos] == slot.page_no) return pos;
  }
  unsigned char first[kMaxKeyLength];
  form(l, page::entry(cache_page(s), 1, int(key.size)) + 4, first);
  const int pos = position_of(l, key, slot.page_no, first);
  l.slot_version[s] = l.version;
  l.slot_page[s] = slot.page_no;
  l.slot_position[s] = pos;
  return pos;
}

// True when slot s's page is sound and, in the lane, where its header
// says: fullness, and links to its neighbours there.
bool links_agree(const IndexLane& l, const KeyRef& key, int s, unsigned j) {
  const unsigned char* pg = cache_page(s);
  if (!page_sound(key, pg, cache_slot(s).page_no)) return false;
  const std::uint16_t prev = j > 0 ? l.pages[j - 1] : 0;
  const std::uint16_t next = j + 1 < l.count ? l.pages[j + 1] : 0;
  return page::prev(pg) == prev && page::next(pg) == next &&
         (page::is_full(pg) ? 1 : 0) == l.full[j];
}

// links_agree, remembered: a slot whose stamp, the lane's epoch and the
// key file's next_page are the ones of a look that found it agreeing is
// not looked at again (every change of the page's bytes restamps its
// slot, every change of the lane's pages or fullness changes its epoch).
bool links_agree_once(IndexLane& l, const KeyRef& key, int s, unsigned j) {
  const std::uint64_t stamp = db().slot_stamp[s];
  const std::uint16_t next_page = db().key_header(key.rt).next_page;
  if (l.linked_stamp[s] == stamp && l.linked_epoch[s] == l.epoch && l.linked_next[s] == next_page)
    return true;
  if (!links_agree(l, key, s, j)) return false;
  l.linked_stamp[s] = stamp;
  l.linked_epoch[s] = l.epoch;
  l.linked_next[s] = next_page;
  return true;
}

// True when slot s's page is, in the lane, where its bytes say: as
// links_agree, and the same first and last value.
bool agrees(const IndexLane& l, const KeyRef& key, int s, int pos) {
  if (pos < 0) return false;
  const unsigned j = unsigned(pos);
  if (!links_agree(l, key, s, j)) return false;
  const unsigned char* pg = cache_page(s);
  return held_as(l, page::entry(pg, 1, int(key.size)) + 4, first_of(l, j)) &&
         held_as(l, page::entry(pg, page::count(pg), int(key.size)) + 4, last_of(l, j));
}

// The number of positions j in [lo, hi) for which pred(j) holds, pred
// being true on a prefix of the range.
template <typename Pred>
unsigned prefix_count(unsigned lo, unsigned hi, Pred pred) {
  unsigned a = lo, b = hi;
  while (a < b) {
    const unsigned mid = (a + b) / 2;
    if (pred(mid))
      a = mid + 1;
    else
      b = mid;
  }
  return a - lo;
}

// prefix_count searching outward from one end of the range: from `lo`
// (from_low) or from `hi`, in steps that double, then halving the last
// step.  The same count, in fewer comparisons when it lies near that end
// (a search close to the one before).
template <typename Pred>
unsigned prefix_count_near(unsigned lo, unsigned hi, bool from_low, Pred pred) {
  // pred holds on [lo, a) and fails on [b, hi).
  unsigned a = lo, b = hi, step = 1;
  if (from_low) {
    while (a < b) {
      const unsigned probe = b - a > step ? a + step - 1 : b - 1;
      if (!pred(probe)) {
        b = probe;
        break;
      }
      a = probe + 1;
      step *= 2;
    }
  } else {
    while (a < b) {
      const unsigned probe = b - a > step ? b - step : a;
      if (pred(probe)) {
        a = probe + 1;
        break;
      }
      b = probe;
      step *= 2;
    }
  }
  return a - lo + prefix_count(a, b, pred);
}

// The two searches of a walk, for the last and the first values, agree but
// for one position: in a lane in key order first <= last on a page and
// last <= the next page's first, so where a test against the last values
// turns false at position a, the same test against the first values still
// holds before a and fails after it.  Given the count of the first search
// over [lo, hi), the second's count takes one comparison at a.
template <typename Pred>
unsigned one_further(unsigned lo, unsigned hi, unsigned count, Pred pred) {
  const unsigned a = lo + count;
  return a < hi && pred(a) ? count + 1 : count;
}

// Where key_find's walk from position i stops, and the last position it
// visits: (stop, end); end == i when it visits no neighbour.
void find_walk(const IndexLane& l, const KeyRef& key, unsigned i, const unsigned char* v,
               unsigned& stop, unsigned& end) {
  const unsigned n = l.count;
  if (lane_order(l, key, v, first_of(l, i)) <= 0) {
    // Back: t the last position before i with v > last, c the last with
    // v > first (c >= t).
    const unsigned below_last = prefix_count_near(
        0, i, false, [&](unsigned j) { return lane_order(l, key, v, last_of(l, j)) > 0; });
    const unsigned below_first = one_further(
        0, i, below_last, [&](unsigned j) { return lane_order(l, key, v, first_of(l, j)) > 0; });
    if (below_first == 0) {
      stop = 0;
      end = 0;
    } else if (below_first == below_last) {
      end = below_last - 1;  // t: visited, beyond the value
      stop = end + 1;
    } else {
      stop = end = below_first - 1;  // c
    }
    return;
  }
  // On: a the first position from i with v <= last, b the first after i
  // with v <= first.
  const unsigned a = i + prefix_count_near(i, n, true, [&](unsigned j) {
                       return lane_order(l, key, v, last_of(l, j)) > 0;
                     });
  // v <= last at i: the first after i is beyond v.
  const unsigned b = a == i ? i + 1 : one_further(0, n, a, [&](unsigned j) {
    return lane_order(l, key, v, first_of(l, j)) > 0;
  });
  const unsigned e1 = std::min(a, n - 1);
  if (b <= e1) {
    end = b;
    stop = lane_order(l, key, v, first_of(l, b)) == 0 ? b : b - 1;
  } else {
    stop = end = e1;
  }
}

// The same for key_insert's choice of the page: (chosen, end).  Its walk
// moves over equal values the other way, and between two pages it takes
// the one before unless that one is full.
void insert_walk(const IndexLane& l, const KeyRef& key, unsigned i, const unsigned char* v,
                 unsigned& chosen, unsigned& end) {
  const unsigned n = l.count;
  if (lane_order(l, key, v, first_of(l, i)) < 0) {
    // Back: t the last position before i with last <= v, c the last with
    // first <= v (c >= t).
    const unsigned upto_last =
        prefix_count(0, i, [&](unsigned j) { return lane_order(l, key, v, last_of(l, j)) >= 0; });
    const unsigned upto_first = one_further(
        0, i, upto_last, [&](unsigned j) { return lane_order(l, key, v, first_of(l, j)) >= 0; });
    if (upto_first == 0) {
      chosen = end = 0;
    } else if (upto_first == upto_last) {
      end = upto_last - 1;  // t
      chosen = l.full[end] ? end + 1 : end;
    } else {
      chosen = end = upto_first - 1;  // c
    }
    return;
  }
  // On: a the first position from i with v < last, b the first after i
  // with v < first.
  const unsigned a =
      i + prefix_count(i, n, [&](unsigned j) { return lane_order(l, key, v, last_of(l, j)) >= 0; });
  // v < last at i: the first after i is beyond v.
  const unsigned b = a == i ? i + 1 : one_further(0, n, a, [&](unsigned j) {
    return lane_order(l, key, v, first_of(l, j)) >= 0;
  });
  const unsigned e1 = std::min(a, n - 1);
  if (b <= e1) {
    end = b;
    chosen = l.full[b - 1] ? b : b - 1;
  } else {
    chosen = end = e1;
  }
}

// The cache as the visits of positions from..to (one way, `step` +1 or -1,
// `visits` of them) leave it.  pending[s] >= 0: slot s now holds the page
// at that position, not yet read.
void visit(unsigned from, int step, unsigned visits, const int* positions, int* pending) {
  // The slots holding pages of the chain that the walk visits, by visit.
  // Each as one number, visit number (1-based) above the slot, so that
  // their order is that of the numbers; gathered and put in order without
  // a branch that depends on the slots: on a walk of up to 64 visits as
  // bits by visit, else by rank.
  std::uint32_t found[kCacheSlots], hits[kCacheSlots];
  int hit_count = 0;
  if (visits <= 64) {
    std::uint64_t by_visit = 0;
    std::uint8_t slot_at[65];  // [64]: where the slots that are no hit go
    for (int s = 0; s < kCacheSlots; ++s) {
      const int pos = positions[s];
      const long k = step > 0 ? long(pos) - long(from) : long(from) - long(pos);
      const bool hit = pos >= 0 && k >= 1 && k <= long(visits);
      const unsigned at = hit ? unsigned(k - 1) : 64u;
      by_visit |= std::uint64_t(hit) << (at & 63);
      slot_at[at] = std::uint8_t(s);
    }
    for (; by_visit != 0; by_visit &= by_visit - 1) {
      const unsigned at = unsigned(std::countr_zero(by_visit));
      hits[hit_count++] = std::uint32_t(at + 1) << kSlotBits | slot_at[at];
    }
  } else {
    for (int s = 0; s < kCacheSlots; ++s) {
      const int pos = positions[s];
      const long k = step > 0 ? long(pos) - long(from) : long(from) - long(pos);
      found[hit_count] = std::uint32_t(k) << kSlotBits | unsigned(s);
      hit_count += pos >= 0 && k >= 1 && k <= long(visits);
    }
    for (int h = 0; h < hit_count; ++h) {
      int rank = 0;
      for (int g = 0; g < hit_count; ++g) rank += found[g] < found[h];
      hits[rank] = found[h];
    }
  }

  auto position_at = [&](unsigned k) { return int(long(from) + long(step) * long(k)); };
  auto miss = [&](unsigned k) {
    const int v = cache_take_lru_unfilled();  // writes a dirty victim back
    pending[v] = position_at(k);
  };
  // Misses for visits k to last, taken in one run: the slots go from the
  // back of the order to the front, and after sixteen misses every slot
  // holds a page of the walk, the one of the last miss that took it.
  auto misses = [&](unsigned k, unsigned last) {
    const unsigned total = last + 1 - k;
    struct Run {
      int back[kCacheSlots];  // the slots in the order they are taken
      unsigned taken = 0;
      int* pending;
      // The trap fired on the way: the slots taken hold pages not filled.
      ~Run() {
        for (unsigned m = 0; m < taken; ++m)
          if (pending[back[m]] < 0) pending[back[m]] = 0;
      }
    } run;
    run.pending = pending;
    const std::uint8_t* order = db().slot_order.get();
    for (int m = 0; m < kCacheSlots; ++m) run.back[m] = order[kCacheSlots - 1 - m];
    cache_take_run(total, run.taken);
    for (unsigned m = 0; m < run.taken; ++m)
      pending[run.back[m]] =
          position_at(k + m + unsigned(kCacheSlots) * ((total - 1 - m) / unsigned(kCacheSlots)));
  };

  // The hits before the first miss move their slots to the front in one
  // pass; from the first miss on the slots are taken and touched in turn.
  int leading = 0;
  std::uint8_t leading_slots[kCacheSlots];
  while (leading < hit_count && (hits[leading] >> kSlotBits) == unsigned(leading) + 1) {
    leading_slots[leading] = std::uint8_t(hits[leading] & kSlotMask);
    ++leading;
  }
  if (leading > 1)
    cache_touch_run(leading_slots, leading);
  else if (leading == 1)
    cache_touch(leading_slots[0]);
  unsigned k = unsigned(leading) + 1;
  for (int h = leading; h < hit_count; ++h) {
    const unsigned hit_k = hits[h] >> kSlotBits;
    const int slot = int(hits[h] & kSlotMask);
    if (hit_k > k) misses(k, hit_k - 1);
    if (pending[slot] < 0)
      cache_touch(slot);
    else
      miss(hit_k);  // its page left the cache on the way
    k = hit_k + 1;
  }
  if (k <= visits) misses(k, visits);
}

}  // namespace

void key_index_allocate(Engine& e) {
  e.index_block.reset(new unsigned char[std::size_t(kIndexLanes) * kIndexLaneBytes]);
  e.index_builds = std::make_unique<std::uint8_t[]>(kFieldSlots);
  for (int i = 0; i < kIndexLanes; ++i) {
    IndexLane& l = e.index_lanes[i];
    l = IndexLane{};
    unsigned char* base = e.index_block.get() + std::size_t(i) * kIndexLaneBytes;
    l.members = base;
    l.pages = reinterpret_cast<std::uint16_t*>(base + kMemberBytes);
  }
}

void key_index_release(Engine& e) {
  for (IndexLane& l : e.index_lanes) l = IndexLane{};
  e.index_block.reset();
  e.index_builds.reset();
}

void key_index_enable(bool on) { g_enabled = on; }
void key_index_fill_unread(bool on) { g_unread = on; }

void key_index_discard_file(int rt) {
  for (IndexLane& l : db().index_lanes)
    if (l.used && l.rt == rt) drop(l);
}

void key_index_discard_all() {
  for (IndexLane& l : db().index_lanes) drop(l);
}

namespace {

// The walk of key_find (insert false) or key_insert (insert true) from
// slot `start`, computed: the slot it ends on, or -1 for the literal walk.
int walk(const KeyRef& key, int start, const unsigned char* value, bool insert) {
  if (!g_enabled) return -1;
  IndexLane* lane = lane_of(key);
  if (lane == nullptr) lane = build(key);
  if (lane == nullptr) return -1;
  IndexLane& l = *lane;
  if (db().key_header(key.rt).first_page[key.k] != l.pages[0]) {
    drop(l);
    return -1;
  }
  // A page of the chain cached under another key of the file is one the
  // walk would not find where it looks: the lane cannot say what happens.
  // Cached pages of the chain under the key are those the walk reads in
  // place: each must still be what the lane holds (values, fullness,
  // links).  An unread page, filled from the file while the lane held it
  // and still at the position found for it then, is what the lane holds:
  // whatever changes it or its neighbours in the chain reads it in first,
  // and a change of the lane that does not goes with a new version.
  int positions[kCacheSlots];
  const PageSlot* slots = db().cache.get();
  for (int s = 0; s < kCacheSlots; ++s) {
    positions[s] = -1;
    const PageSlot& slot = slots[s];
    if (slot.page_no == 0 || slot.record_type != key.rt || !is_member(l, slot.page_no)) continue;
    if (slot.field_index != key.f) {
      drop(l);
      return -1;
    }
    // A page found agreeing, and neither it nor the lane changed since:
    // its values are still the ones held (its header is looked at again).
    if (l.slot_version[s] == l.version && l.slot_page[s] == slot.page_no) {
      const int pos = l.slot_position[s];
      if (pos >= 0 && unsigned(pos) < l.count && l.pages[pos] == slot.page_no &&
          (slot.unread ||
           (l.agreed_stamp[s] == db().slot_stamp[s] && l.agreed_epoch[s] == l.epoch &&
            links_agree_once(l, key, s, unsigned(pos))))) {
        positions[s] = pos;
        continue;
      }
    }
    positions[s] = position_of_slot(l, key, s);
    if (!agrees(l, key, s, positions[s])) {
      drop(l);
      return -1;
    }
    l.agreed_stamp[s] = db().slot_stamp[s];
    l.agreed_epoch[s] = l.epoch;
  }
  const int i = positions[start];
  if (i < 0) return -1;  // a start outside the chain: the literal walk
  unsigned char probe[kMaxKeyLength];
  form(l, value, probe);
  unsigned stop = 0, end = 0;
  if (insert)
    insert_walk(l, key, unsigned(i), probe, stop, end);
  else
    find_walk(l, key, unsigned(i), probe, stop, end);
  // The page the walk stops on is read next (searched, or an entry put
  // into it): asked for now, it comes while the cache is brought to where
  // the walk leaves it.
  page_prefetch(key.rt, l.pages[stop]);
  const int step = end >= unsigned(i) ? 1 : -1;
  const unsigned visits = step > 0 ? end - unsigned(i) : unsigned(i) - end;
  int pending[kCacheSlots];
  std::fill(pending, pending + kCacheSlots, -1);
  // Slots taken for the walk's misses and not yet filled, cleared when the
  // trap fires on the way, as taking them would have left them.
  struct Unfilled {
    const int* pending;
    int next = 0;  // slots below are filled or being filled
    ~Unfilled() {
      for (int s = next; s < kCacheSlots; ++s)
        if (pending[s] >= 0) std::memset(cache_slot(s).image, 0, kPageSize);
    }
  } unfilled{pending};
  if (visits > 0) visit(unsigned(i), step, visits, positions, pending);
  // The key file whose pages can be left unread, found again after a fill
  // that reads (it may open the file).
  int held = g_unread ? held_key_file(key.rt) : -1;
  // Mostly the pager holds the whole key file, and every slot is filled
  // unread at once.
  std::uint16_t fill_pages[kCacheSlots];
  for (int s = 0; s < kCacheSlots; ++s) fill_pages[s] = pending[s] >= 0 ? l.pages[pending[s]] : 0;
  const bool all_unread = held >= 0 && page_fill_all_if_held(held, key.rt, key.f, fill_pages);
  for (int s = 0; s < kCacheSlots; ++s) {
    unfilled.next = s + 1;
    if (pending[s] < 0) continue;
    const std::uint16_t p = fill_pages[s];
    // A page of the lane passes key_page_ok: the lane holds sound pages
    // only, and is kept in step with them.
    if (!all_unread && (held < 0 || !page_fill_if_held(s, held, key.rt, key.f, p))) {
      page_fill(s, key.rt, key.f, p);
      if (!key_page_ok(key, s)) fail_call();
      held = g_unread ? held_key_file(key.rt) : -1;
    }
    l.slot_version[s] = l.version;
    l.slot_page[s] = l.pages[pending[s]];
    l.slot_position[s] = pending[s];
    l.agreed_stamp[s] = db().slot_stamp[s];  // a page of the lane, as it holds it
    l.agreed_epoch[s] = l.epoch;
  }
  const int found = slot_holding(key, l.pages[stop]);
  if (found < 0) fail_call();
  return found;
}

}  // namespace

int key_index_find(const KeyRef& key, int start, const unsigned char* value) {
  return walk(key, start, value, false);
}

int key_index_insert(const KeyRef& key, int start, const unsigned char* value) {
  return walk(key, start, value, true);
}

int key_index_holds(const KeyRef& key, const unsigned char* value) {
  // No file is read here: without a lane, or with the page neither cached
  // nor held by the pager, the caller's search (which builds the lane and
  // reads the page) decides.
  const IndexLane* lane = lane_of(key);
  if (lane == nullptr) return -1;
  const IndexLane& l = *lane;
  unsigned char v[kMaxKeyLength];
  form(l, value, v);
  // An equal entry can only lie on the first page whose last value is not
  // below the value: the pages before end below it, the pages after begin
  // at or above that page's last value.
  const unsigned j = prefix_count(
      0, l.count, [&](unsigned i) { return lane_order(l, key, last_of(l, i), v) < 0; });
  if (j == l.count || lane_order(l, key, first_of(l, j), v) > 0) return 0;
  if (held_as(l, value, first_of(l, j)) || held_as(l, value, last_of(l, j))) return 1;
  const std::uint16_t p = l.pages[j];
  if (slot_holding(key, p) < 0 && !page_held(key.rt, p)) return -1;
  unsigned char pg[kPageSize];
  if (!page_bytes_of(key, p, pg) || !page_sound(key, pg, p)) return -1;
  const unsigned count = page::count(pg);
  for (unsigned e = 1; e <= count; ++e) {
    const std::int16_t order =
        key_order(key, value, page::entry(pg, static_cast<int>(e), static_cast<int>(key.size)) + 4);
    if (order == 0) return 1;
    if (order < 0) return 0;
  }
  return 0;
}

// Pages that a change through one key touches drop the lanes of the
// file's other keys that hold them (chains sharing pages: a damaged file).
void drop_sharers(const KeyRef& key, std::uint16_t p) {
  if (p == 0) return;
  for (IndexLane& l : db().index_lanes)
    if (l.used && l.rt == key.rt && l.f != key.f && is_member(l, p)) drop(l);
}

int key_index_position(const KeyRef& key, int s) {
  const unsigned char* pg = cache_page(s);
  drop_sharers(key, cache_slot(s).page_no);
  drop_sharers(key, page::prev(pg));
  drop_sharers(key, page::next(pg));
  IndexLane* lane = lane_of(key);
  if (lane == nullptr) return -1;
  const int pos = position_of_slot(*lane, key, s);
  if (pos < 0) drop(*lane);
  return pos;
}

void key_index_inserted(const KeyRef& key, int position, int s, std::uint16_t split_page) {
  const int split = split_page != 0 ? slot_holding(key, split_page) : -1;
  if (split_page != 0 && split < 0) {
    key_index_drop(key);
    return;
  }
  IndexLane* lane = lane_of(key);
  if (lane == nullptr) return;
  IndexLane& l = *lane;
  // A page that came into the chain changes its neighbours' links and the
  // positions behind it: every agreement is to be found again.  An entry
  // that went into a page changes that page alone, whose slot the insert
  // restamped and which is found agreeing below.
  if (split >= 0) changed(l);
  if (position < 0 || unsigned(position) >= l.count || l.pages[position] != cache_slot(s).page_no) {
    drop(l);
    return;
  }
  const unsigned j = unsigned(position);
  if (split >= 0) {
    drop_sharers(key, cache_slot(split).page_no);
    if (l.count >= l.capacity || is_member(l, cache_slot(split).page_no)) {
      drop(l);
      return;
    }
    const unsigned tail = l.count - j - 1;
    std::memmove(l.pages + j + 2, l.pages + j + 1, tail * sizeof *l.pages);
    std::memmove(l.value_at + j + 2, l.value_at + j + 1, tail * sizeof *l.value_at);
    std::memmove(l.full + j + 2, l.full + j + 1, tail);
    l.value_at[j + 1] = take_pair(l);
    ++l.count;
    moved(l, j + 1, 1);
    store_page(l, key, j + 1, cache_slot(split).page_no, cache_page(split));
    set_member(l, cache_slot(split).page_no, true);
  }
  store_page(l, key, j, cache_slot(s).page_no, cache_page(s));
  if (!in_order_at(l, key, j) || (split >= 0 && !in_order_at(l, key, j + 1))) {
    drop(l);
    return;
  }
  agreed_at(l, s, j);
  if (split >= 0) agreed_at(l, split, j + 1);
}

void key_index_deleted(const KeyRef& key, int position, int s, bool freed) {
  IndexLane* lane = lane_of(key);
  if (lane == nullptr) return;
  IndexLane& l = *lane;
  // As for an insert: a page that left the chain changes every agreement,
  // an entry that left a page that page's alone.
  if (freed) changed(l);
  if (position < 0 || unsigned(position) >= l.count) {
    drop(l);
    return;
  }
  const unsigned j = unsigned(position);
  if (freed) {
    set_member(l, l.pages[j], false);
    give_pair(l, l.value_at[j]);
    const unsigned tail = l.count - j - 1;
    std::memmove(l.pages + j, l.pages + j + 1, tail * sizeof *l.pages);
    std::memmove(l.value_at + j, l.value_at + j + 1, tail * sizeof *l.value_at);
    std::memmove(l.full + j, l.full + j + 1, tail);
    --l.count;
    moved(l, j + 1, -1);
    if (l.count == 0) drop(l);
    return;
  }
  if (l.pages[j] != cache_slot(s).page_no) {
    drop(l);
    return;
  }
  store_page(l, key, j, cache_slot(s).page_no, cache_page(s));
  if (!in_order_at(l, key, j)) {
    drop(l);
    return;
  }
  agreed_at(l, s, j);
}

void key_index_drop(const KeyRef& key) {
  if (IndexLane* lane = lane_of(key)) drop(*lane);
}

void key_index_created(const KeyRef& key, int s) {
  drop_sharers(key, cache_slot(s).page_no);
  // The key was empty: a lane it had is gone with its last page; the next
  // search builds one from the new page.
  if (IndexLane* lane = lane_of(key)) drop(*lane);
}

}  // namespace engine
