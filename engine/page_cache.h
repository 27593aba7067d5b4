// The 16-slot key page cache with strict least-recently-used reuse.
#pragma once

#include <cstdint>

namespace engine {

struct PageSlot;

int cache_lookup(int rt, int f, std::uint16_t page_no);  // slot or -1
int cache_get(int rt, int f, std::uint16_t page_no);     // slot; fatal on failure
int cache_take_lru();
void cache_touch(int s);
void cache_demote(int s);
void page_read(int s, int rt, int f, std::uint16_t page_no);
void page_write(int s);
void cache_flush();
// Write back the dirty pages of record type rt's key file (before the pool
// closes that file).
void cache_flush_file(int rt);

PageSlot& cache_slot(int s);
unsigned char* cache_page(int s);
void cache_mark_dirty(int s);

}  // namespace engine
