// The 16-slot key page cache (kCacheSlots): a page is looked up first and
// used in place; a slot is reused when it is the least recently used one,
// a slot handed back by cache_demote counting as the least recent (so the
// scratch slots of a page insert or allocation go first).
#pragma once

#include <cstdint>

#include "engine/engine_state.h"

namespace engine {

int cache_lookup(int rt, int f, std::uint16_t page_no);  // slot or -1
int cache_get(int rt, int f, std::uint16_t page_no);     // slot; fatal on failure
int cache_take_lru();
// cache_take_lru for a slot that page_fill fills next: its page bytes are
// left as they are, and the caller clears them when it does not fill it.
int cache_take_lru_unfilled();
// cache_take_lru_unfilled `count` times in a row, in one pass: the slots,
// the order and the victims written back (each when its take comes) as
// those takes leave them.  The takes go from the back of the order as it
// stands to the front; after sixteen the order is as it was and the same
// slots come round again.  `taken` counts the slots taken so far (at most
// sixteen), also when the trap fires on the way.
void cache_take_run(unsigned count, unsigned& taken);
void cache_touch(int s);
// cache_touch of slots[0], slots[1], ... slots[n - 1] in turn, n distinct
// slots, in one pass over the order.
void cache_touch_run(const std::uint8_t* slots, int n);
void cache_demote(int s);
void page_read(int s, int rt, int f, std::uint16_t page_no);
// page_read into a slot from cache_take_lru_unfilled: the slot ends as
// cache_take_lru and page_read would leave it, a read that fails included.
void page_fill(int s, int rt, int f, std::uint16_t page_no);
void page_write(int s);
void cache_flush();
// Write back the dirty pages of record type rt's key file (before the pool
// closes that file).
void cache_flush_file(int rt);
// Forget every page of record type rt's key file, written back or not
// (the file is about to be made anew).
void cache_discard_file(int rt);
// Empty every slot, written back or not, and forget what the key index
// knows of the chains (a rollback gives every file back as the last commit
// left it).
void cache_discard_all();
// The pool's notice before it closes file `file` of the file table: a key
// file's dirty pages are written back, other files hold nothing here.
void cache_before_close(int file);

// For a computed walk.  page_held: whether page_fill of page_no of record
// type rt's key file could neither fail nor come short nor touch another
// file (the key file open, every byte of the page held by the pager).
// page_fill_unread: what page_fill of such a page does, its bytes left
// unread; the caller knows that they pass key_page_ok.
bool page_held(int rt, std::uint16_t page_no);
void page_fill_unread(int s, int rt, int f, std::uint16_t page_no);
// page_held in two steps for many pages of one file: held_key_file gives
// the key file of rt when page_held may hold for its pages, else -1; then,
// while no page_fill or other file operation comes between,
// page_fill_if_held(s, file, rt, f, p) is page_fill_unread(s, rt, f, p)
// when page_held(rt, p), and false without a change when not.
int held_key_file(int rt);
bool page_fill_if_held(int s, int file, int rt, int f, std::uint16_t page_no);
// The same for every slot s with pages[s] != 0, in slot order, when the
// pager holds all of file `file` and each of the pages lies within it;
// else false without a change.
bool page_fill_all_if_held(int file, int rt, int f, const std::uint16_t* pages);
// Asks the processor for page page_no of record type rt's key file where
// the pager holds it, ahead of its use.  A hint: nothing changes.
void page_prefetch(int rt, std::uint16_t page_no);
// The bytes of an unread slot copied in from the pager (cache_page does
// it); fires the trap when the pager no longer holds them.
void cache_read_in(int s);
// Slot s's page bytes as cache_page gives them, copied to out without
// reading an unread slot in: a look that leaves the cache as it is.
void cache_page_copy(int s, unsigned char* out);
// The header of unread slot s's page where the pager holds it; nullptr
// when the slot is not unread.
const unsigned char* cache_unread_header(int s);
// The pager's change notice (Pager::set_change_notice): unread slots whose
// bytes lie in the range are read in before the range changes.
void cache_before_pager_change(int file, std::uint32_t offset, std::size_t count);

// Slot s, 0 to 15; any other number fires the trap.
[[noreturn]] void cache_bad_slot();
inline PageSlot& cache_slot(int s) {
  if (s < 0 || s >= kCacheSlots) cache_bad_slot();
  return db().cache[static_cast<std::size_t>(s)];
}
// The page bytes of slot s: every read or write of them comes through here.
inline unsigned char* cache_page(int s) {
  PageSlot& slot = cache_slot(s);
  if (slot.unread) cache_read_in(s);
  return slot.image;
}
// A dirty slot is never unread: its bytes are the ones to write back.
inline void cache_mark_dirty(int s) {
  PageSlot& slot = cache_slot(s);
  if (slot.unread) cache_read_in(s);
  slot.dirty |= kPageDirty;
  db().slot_stamp[s] = ++db().stamps;
}

}  // namespace engine
