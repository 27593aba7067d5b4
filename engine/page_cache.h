// The 16-slot key page cache with strict least-recently-used reuse.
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
void cache_touch(int s);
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

// Slot s, 0 to 15; any other number fires the trap.
[[noreturn]] void cache_bad_slot();
inline PageSlot& cache_slot(int s) {
  if (s < 0 || s >= kCacheSlots) cache_bad_slot();
  return db().cache[static_cast<std::size_t>(s)];
}
inline unsigned char* cache_page(int s) { return cache_slot(s).page; }
inline void cache_mark_dirty(int s) { cache_slot(s).dirty |= kPageDirty; }

}  // namespace engine
