// The key page cache: 16 slots, strict least-recently-used reuse.
#include "engine/page_cache.h"

#include <cstring>

#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/io_trap.h"
#include "platform/dos.h"

namespace engine {
namespace {

constexpr int kErrInvalidData = 13;

[[noreturn]] void fail_with(int code) {
  dos::set_last_error(code);
  fail_call();
}

// File offset of page p: p x 512 - 480, in 32 bits (page 0 wraps to an
// offset that no key file reaches).
std::uint32_t page_offset(std::uint16_t p) {
  return static_cast<std::uint32_t>(p) * kPageSize - (kPageSize - kFileHeaderSize);
}

// The key file of record type rt, open.  The pool writes a key file's
// changed pages back before it closes the file, so this only reopens a file
// whose pages are all clean.
int key_file_open(int rt) {
  Engine& e = db();
  if (rt < 0 || rt >= e.record_count()) fail_with(kErrInvalidData);
  const int file = e.key_file_index(rt);
  if (e.files[std::size_t(file)].handle == dos::kNoHandle) open_key_file(rt);
  return file;
}

int position_of(int s) {
  const std::uint8_t* order = db().slot_order.get();
  for (int i = 0; i < kCacheSlots; ++i)
    if (order[i] == s) return i;
  fail_with(kErrInvalidData);
}

bool holds_dirty_page(const PageSlot& slot) {
  return (slot.dirty & 1) != 0 && slot.page_no != 0;
}

}  // namespace

PageSlot& cache_slot(int s) {
  if (s < 0 || s >= kCacheSlots) fail_with(kErrInvalidData);
  return db().cache[static_cast<std::size_t>(s)];
}

unsigned char* cache_page(int s) { return cache_slot(s).page; }

void cache_mark_dirty(int s) { cache_slot(s).dirty |= 1; }

int cache_lookup(int rt, int f, std::uint16_t page_no) {
  Engine& e = db();
  for (int s = 0; s < kCacheSlots; ++s) {
    const PageSlot& slot = e.cache[std::size_t(s)];
    if (slot.page_no != 0 && slot.record_type == rt && slot.field_index == f &&
        (page_no == 0 || slot.page_no == page_no)) {
      cache_touch(s);
      return s;
    }
  }
  return -1;
}

int cache_get(int rt, int f, std::uint16_t page_no) {
  int s = cache_lookup(rt, f, page_no);
  if (s >= 0) return s;
  s = cache_take_lru();
  page_read(s, rt, f, page_no);
  return s;
}

int cache_take_lru() {
  Engine& e = db();
  std::uint8_t* order = e.slot_order.get();
  const int v = order[kCacheSlots - 1];
  std::memmove(order + 1, order, kCacheSlots - 1);
  order[0] = static_cast<std::uint8_t>(v);
  PageSlot& slot = cache_slot(v);
  if (holds_dirty_page(slot)) page_write(v);  // on failure: still dirty, in front
  slot = PageSlot{};
  return v;
}

void cache_touch(int s) {
  std::uint8_t* order = db().slot_order.get();
  const int i = position_of(s);
  std::memmove(order + 1, order, static_cast<std::size_t>(i));
  order[0] = static_cast<std::uint8_t>(s);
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
  const int file = key_file_open(rt);
  file_seek(file, page_offset(page_no));
  file_read(file, slot.page, kPageSize);
  slot.record_type = static_cast<std::uint16_t>(rt);
  slot.field_index = static_cast<std::uint16_t>(f);
  slot.page_no = page_no;
}

void page_write(int s) {
  PageSlot& slot = cache_slot(s);
  // Page 0 is no page: its offset would lie far beyond the file.
  if (slot.page_no == 0) fail_with(kErrInvalidData);
  const int file = key_file_open(slot.record_type);
  file_seek(file, page_offset(slot.page_no));
  file_write(file, slot.page, kPageSize);  // sets the key file's written flag
}

void cache_flush() {
  Engine& e = db();
  for (int s = 0; s < kCacheSlots; ++s) {
    PageSlot& slot = e.cache[std::size_t(s)];
    if (holds_dirty_page(slot)) page_write(s);
    slot.dirty = 0;
  }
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

}  // namespace engine
