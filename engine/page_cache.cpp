// The key page cache: kCacheSlots slots, the least recently used one
// reused (a demoted slot counting as the least recent).
#include "engine/page_cache.h"

#include <bit>
#include <cstring>

#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/io_trap.h"
#include "engine/key_index.h"
#include "platform/dos.h"

namespace engine {
namespace {

// The key file of record type rt, open.  The pool writes a key file's
// changed pages back before it closes the file, so this only reopens a file
// whose pages are all clean.
int key_file_open(int rt) {
  Engine& e = db();
  if (rt < 0 || rt >= e.record_count()) fail_with(dos::kErrInvalidData);
  const int file = e.key_file_index(rt);
  if (e.files[std::size_t(file)].handle == dos::kNoHandle) open_key_file(rt);
  return file;
}

// The order with the slot at place i moved to the front, the slots before
// it one place on: the sixteen places as one number (place 0 its lowest
// byte), without a short overlapping move.
void move_to_front(std::uint8_t* order, int i) {
  static_assert(sizeof(unsigned __int128) == kCacheSlots, "the order is one 128-bit number");
  if constexpr (std::endian::native == std::endian::little) {
    unsigned __int128 x;
    std::memcpy(&x, order, sizeof x);
    const unsigned at = 8 * static_cast<unsigned>(i);
    const unsigned __int128 one = 1;
    const unsigned __int128 before = x & ((one << at) - 1);
    const unsigned __int128 slot = (x >> at) & 0xFF;
    const unsigned __int128 after = i == kCacheSlots - 1 ? 0 : (x >> (at + 8)) << (at + 8);
    x = after | (before << 8) | slot;
    std::memcpy(order, &x, sizeof x);
  } else {
    const std::uint8_t s = order[i];
    std::memmove(order + 1, order, static_cast<std::size_t>(i));
    order[0] = s;
  }
}

int position_of(int s) {
  const std::uint8_t* order = db().slot_order.get();
  for (int i = 0; i < kCacheSlots; ++i)
    if (order[i] == s) return i;
  fail_with(dos::kErrInvalidData);
}

// Slot s's page or bytes change.
void restamp(int s) {
  Engine& e = db();
  e.slot_stamp[s] = ++e.stamps;
}

bool holds_dirty_page(const PageSlot& slot) {
  return (slot.dirty & kPageDirty) != 0 && slot.page_no != 0;
}

// The order with its last `by` places (0 to kCacheSlots - 1) moved to the
// front.
void rotate_order(std::uint8_t* order, const std::uint8_t* from, unsigned by) {
  std::uint8_t was[kCacheSlots];
  std::memcpy(was, from, kCacheSlots);
  std::memcpy(order, was + (kCacheSlots - by), by);
  std::memcpy(order + by, was, kCacheSlots - by);
}

// The first half of cache_take_lru: the least recently used slot moves to
// the front, and its page is written back if it is dirty (the caller then
// clears or fills it).
int take_victim() {
  std::uint8_t* order = db().slot_order.get();
  const int v = order[kCacheSlots - 1];
  move_to_front(order, kCacheSlots - 1);
  restamp(v);
  cache_slot(v).unread = false;  // the slot's bytes are replaced or cleared next
  db().unread_slots = SlotSet(db().unread_slots & ~(1u << v));
  if (holds_dirty_page(cache_slot(v))) page_write(v);  // on failure: still dirty, in front
  return v;
}

// The page bytes of a slot that a read is filling: when the read does not
// complete (the trap fires on the way), the bytes it did not fill are
// cleared as it unwinds, so that the slot ends as cleared and then partly
// read.
class PageFill {
 public:
  explicit PageFill(unsigned char* page) : page_(page) {}
  ~PageFill() {
    if (filled_ < static_cast<std::size_t>(kPageSize))
      std::memset(page_ + filled_, 0, kPageSize - filled_);
  }
  PageFill(const PageFill&) = delete;
  PageFill& operator=(const PageFill&) = delete;
  void filled(std::size_t n) { filled_ = n; }

 private:
  unsigned char* page_;
  std::size_t filled_ = 0;
};

// cache_take_lru, then page_read, without clearing the page bytes that the
// read is about to replace.
int take_and_read(int rt, int f, std::uint16_t page_no) {
  const int v = cache_take_lru_unfilled();
  PageSlot& slot = cache_slot(v);
  {
    PageFill fill(slot.image);
    const int file = key_file_open(rt);
    file_seek(file, page::offset(page_no));
    const std::size_t moved = file_read_some(file, slot.image, kPageSize);
    fill.filled(moved);
    if (moved != static_cast<std::size_t>(kPageSize)) fail_call();
  }
  slot.record_type = static_cast<std::uint16_t>(rt);
  slot.field_index = static_cast<std::uint16_t>(f);
  slot.page_no = page_no;
  return v;
}

// page_fill_unread of page_no, at `offset` in key file `file`.
void fill_unread(PageSlot& slot, int s, int file, std::uint32_t offset, int rt, int f,
                 std::uint16_t page_no) {
  Engine& e = db();
  restamp(s);
  slot.unread = true;
  e.unread_slots = SlotSet(e.unread_slots | (1u << s));
  e.unread_at[s] = Engine::UnreadPage{file, offset};
  // Where page_fill leaves the file's position: past the page.
  e.files[std::size_t(file)].position = offset + kPageSize;
  slot.record_type = static_cast<std::uint16_t>(rt);
  slot.field_index = static_cast<std::uint16_t>(f);
  slot.page_no = page_no;
}

}  // namespace

void cache_bad_slot() { fail_with(dos::kErrInvalidData); }

int cache_lookup(int rt, int f, std::uint16_t page_no) {
  // The slots are tested all at once and the lowest match taken: the slot
  // that a scan stopping at the first match finds, without a branch per
  // slot.  First the page numbers (any page but 0 when page_no is 0), then
  // record type and field index of the few candidates.
  const PageSlot* slots = db().cache.get();
  unsigned candidates = 0;
  static_assert(kCacheSlots == 16, "the unroll below takes every slot");
  static_assert(sizeof(candidates) * 8 >= kCacheSlots, "a bit per slot");
#pragma GCC unroll 16
  for (int s = 0; s < kCacheSlots; ++s) {
    const std::uint16_t p = slots[s].page_no;
    const bool hit = page_no == 0 ? p != 0 : p == page_no;
    candidates |= static_cast<unsigned>(hit) << s;
  }
  for (; candidates != 0; candidates &= candidates - 1) {
    const int s = std::countr_zero(candidates);
    if (slots[s].record_type == rt && slots[s].field_index == f) {
      cache_touch(s);
      return s;
    }
  }
  return -1;
}

int cache_get(int rt, int f, std::uint16_t page_no) {
  const int s = cache_lookup(rt, f, page_no);
  if (s >= 0) return s;
  return take_and_read(rt, f, page_no);
}

int cache_take_lru() {
  const int v = take_victim();
  cache_slot(v) = PageSlot{};
  return v;
}

int cache_take_lru_unfilled() {
  const int v = take_victim();
  PageSlot& slot = cache_slot(v);
  slot.record_type = 0;
  slot.field_index = 0;
  slot.page_no = 0;
  slot.dirty = 0;
  return v;
}

void cache_take_run(unsigned count, unsigned& taken) {
  Engine& e = db();
  std::uint8_t* order = e.slot_order.get();
  std::uint8_t before[kCacheSlots];
  std::memcpy(before, order, kCacheSlots);
  const unsigned slots = count < unsigned(kCacheSlots) ? count : unsigned(kCacheSlots);
  taken = 0;
  for (unsigned m = 0; m < slots; ++m) {
    const int v = before[kCacheSlots - 1 - m];
    PageSlot& slot = cache_slot(v);
    restamp(v);
    slot.unread = false;
    e.unread_slots = SlotSet(e.unread_slots & ~(1u << v));
    if (holds_dirty_page(slot)) {
      // Written with the order as the takes so far leave it.
      rotate_order(order, before, m + 1);
      page_write(v);
    }
    slot.record_type = 0;
    slot.field_index = 0;
    slot.page_no = 0;
    slot.dirty = 0;
    taken = m + 1;
  }
  rotate_order(order, before, count % unsigned(kCacheSlots));
}

void cache_touch(int s) {
  std::uint8_t* order = db().slot_order.get();
  move_to_front(order, position_of(s));
}

void cache_touch_run(const std::uint8_t* slots, int n) {
  // The slots touched end at the front, the last touched first; the others
  // keep their order behind them.
  std::uint8_t* order = db().slot_order.get();
  unsigned touched = 0;
  for (int i = 0; i < n; ++i) {
    if (slots[i] >= kCacheSlots || ((touched >> slots[i]) & 1) != 0) {
      for (int j = 0; j < n; ++j) cache_touch(slots[j]);  // not n distinct slots
      return;
    }
    touched |= 1u << slots[i];
  }
  std::uint8_t next[2 * kCacheSlots];
  int at = 0;
  for (int i = n - 1; i >= 0; --i) next[at++] = slots[i];
  unsigned seen = 0, beyond = 0;
  for (int i = 0; i < kCacheSlots; ++i) {
    beyond |= order[i];
    const unsigned s = order[i] & (kCacheSlots - 1);
    seen |= 1u << s;
    next[at] = std::uint8_t(s);
    at += int(((touched >> s) & 1) ^ 1);
  }
  constexpr unsigned kEverySlot = (1u << kCacheSlots) - 1;
  if (seen != kEverySlot || beyond >= unsigned(kCacheSlots) ||
      at != kCacheSlots) {  // an order that is not the sixteen slots
    for (int j = 0; j < n; ++j) cache_touch(slots[j]);
    return;
  }
  std::memcpy(order, next, kCacheSlots);
}

void cache_demote(int s) {
  std::uint8_t* order = db().slot_order.get();
  const int i = position_of(s);
  if (i == kCacheSlots - 1) return;
  std::memmove(order + i, order + i + 1, static_cast<std::size_t>(kCacheSlots - 1 - i));
  order[kCacheSlots - 1] = static_cast<std::uint8_t>(s);
}

void page_read(int s, int rt, int f, std::uint16_t page_no) {
  PageSlot& slot = cache_slot(s);
  restamp(s);
  slot.unread = false;  // replaced
  const int file = key_file_open(rt);
  file_seek(file, page::offset(page_no));
  file_read(file, slot.image, kPageSize);
  slot.record_type = static_cast<std::uint16_t>(rt);
  slot.field_index = static_cast<std::uint16_t>(f);
  slot.page_no = page_no;
}

void page_fill(int s, int rt, int f, std::uint16_t page_no) {
  PageSlot& slot = cache_slot(s);
  restamp(s);
  slot.unread = false;  // replaced
  int file = -1;
  {
    PageFill clear(slot.image);  // cleared when the file does not open
    file = key_file_open(rt);
    file_seek(file, page::offset(page_no));
    clear.filled(kPageSize);
  }
  file_read_whole(file, slot.image, kPageSize);
  slot.record_type = static_cast<std::uint16_t>(rt);
  slot.field_index = static_cast<std::uint16_t>(f);
  slot.page_no = page_no;
}

bool page_held(int rt, std::uint16_t page_no) {
  const int file = held_key_file(rt);
  return file >= 0 && page_no != 0 && db().pager->holds(file, page::offset(page_no), kPageSize);
}

int held_key_file(int rt) {
  const Engine& e = db();
  if (rt < 0 || rt >= e.record_count() || e.files_unusable() || !e.pager) return -1;
  const int file = e.key_file_index(rt);
  return e.files[std::size_t(file)].handle == dos::kNoHandle ? -1 : file;
}

bool page_fill_if_held(int s, int file, int rt, int f, std::uint16_t page_no) {
  Engine& e = db();
  const std::uint32_t offset = page::offset(page_no);
  if (page_no == 0 || !e.pager->holds(file, offset, kPageSize)) return false;
  fill_unread(cache_slot(s), s, file, offset, rt, f, page_no);
  return true;
}

bool page_fill_all_if_held(int file, int rt, int f, const std::uint16_t* pages) {
  const long length = db().pager->held_whole(file);
  if (length < 0) return false;
  for (int s = 0; s < kCacheSlots; ++s)
    if (pages[s] != 0 && std::uint64_t(page::offset(pages[s])) + kPageSize > std::uint64_t(length))
      return false;
  for (int s = 0; s < kCacheSlots; ++s)
    if (pages[s] != 0) fill_unread(cache_slot(s), s, file, page::offset(pages[s]), rt, f, pages[s]);
  return true;
}

void page_prefetch(int rt, std::uint16_t page_no) {
  const int file = held_key_file(rt);
  if (file >= 0 && page_no != 0) db().pager->prefetch(file, page::offset(page_no), kPageSize);
}

void page_fill_unread(int s, int rt, int f, std::uint16_t page_no) {
  fill_unread(cache_slot(s), s, db().key_file_index(rt), page::offset(page_no), rt, f, page_no);
}

void cache_read_in(int s) {
  PageSlot& slot = cache_slot(s);
  Engine& e = db();
  e.unread_slots = SlotSet(e.unread_slots & ~(1u << s));
  if (!slot.unread) return;
  slot.unread = false;
  const Engine::UnreadPage& at = e.unread_at[s];
  if (!e.pager || !e.pager->copy_held(at.file, at.offset, slot.image, kPageSize))
    fail_with(dos::kErrInvalidData);  // the pager let them go: never, by its notice
}

void cache_page_copy(int s, unsigned char* out) {
  const PageSlot& slot = cache_slot(s);
  if (!slot.unread) {
    std::memcpy(out, slot.image, kPageSize);
    return;
  }
  const Engine& e = db();
  const Engine::UnreadPage& at = e.unread_at[s];
  if (!e.pager || !e.pager->copy_held(at.file, at.offset, out, kPageSize))
    fail_with(dos::kErrInvalidData);
}

const unsigned char* cache_unread_header(int s) {
  const Engine& e = db();
  if (!cache_slot(s).unread || !e.pager) return nullptr;
  const Engine::UnreadPage& at = e.unread_at[s];
  if ((at.offset & (kPagerBlock - 1)) + kPageHeaderSize > kPagerBlock) return nullptr;
  return e.pager->held(at.file, at.offset, kPageHeaderSize);
}

void cache_before_pager_change(int file, std::uint32_t offset, std::size_t count) {
  Engine& e = db();
  if (e.unread_slots == 0 || !e.cache || file >= e.record_count()) return;
  const std::uint64_t end = std::uint64_t(offset) + count;
  if (file >= 0 && end <= kFileHeaderSize) return;  // the header: no page (page 1 follows it)
  for (unsigned bits = e.unread_slots; bits != 0; bits &= bits - 1) {
    const int s = std::countr_zero(bits);
    const Engine::UnreadPage& at = e.unread_at[s];
    if (file >= 0 &&
        (at.file != file || at.offset >= end || std::uint64_t(at.offset) + kPageSize <= offset))
      continue;
    cache_read_in(s);
  }
}

void page_write(int s) {
  PageSlot& slot = cache_slot(s);
  // Page 0 is no page: its offset would lie far beyond the file.
  if (slot.page_no == 0) fail_with(dos::kErrInvalidData);
  const unsigned char* bytes = cache_page(s);
  const int file = key_file_open(slot.record_type);
  file_seek(file, page::offset(slot.page_no));
  file_write(file, bytes, kPageSize);  // sets the key file's written flag
}

void cache_flush() {
  Engine& e = db();
  for (int s = 0; s < kCacheSlots; ++s) {
    PageSlot& slot = e.cache[std::size_t(s)];
    if (holds_dirty_page(slot)) page_write(s);
    slot.dirty = 0;
  }
}

void cache_before_close(int file) {
  if (file >= 0 && file < db().record_count()) cache_flush_file(file);
}

void cache_flush_file(int rt) {
  Engine& e = db();
  for (int s = 0; s < kCacheSlots; ++s) {
    PageSlot& slot = e.cache[std::size_t(s)];
    if (slot.record_type != rt || !holds_dirty_page(slot)) continue;
    page_write(s);
    slot.dirty = 0;
  }
}

void cache_discard_file(int rt) {
  Engine& e = db();
  key_index_discard_file(rt);
  for (int s = 0; s < kCacheSlots; ++s) {
    PageSlot& slot = e.cache[std::size_t(s)];
    if (slot.page_no == 0 || slot.record_type != rt) continue;
    if (slot.unread) cache_read_in(s);  // an emptied slot keeps its bytes
    restamp(s);
    slot.page_no = 0;
    slot.dirty = 0;
  }
}

void cache_discard_all() {
  key_index_discard_all();
  db().unread_slots = 0;
  for (int s = 0; s < kCacheSlots; ++s) {
    db().cache[std::size_t(s)] = PageSlot{};
    restamp(s);
  }
}

}  // namespace engine
