// The tables db_open allocates for the other units, and their release.
#include "engine/engine_tables.h"

#include <memory>
#include <vector>

#include "engine/catalog.h"
#include "engine/key_index.h"
#include "engine/page_cache.h"
#include "platform/dos.h"

namespace engine {
namespace {

// Sets up and tears down the tables that live from one open to its close. allocate_tables sizes
// the per-type tables by n and wires both the pager and the handle pool to the page cache;
// release_tables frees them together with the catalog's tables.
template <typename T>
void release(std::vector<T>& v) {
  // clear() would keep the capacity; the temporary takes the storage over and frees it.
  std::vector<T>().swap(v);
}

}  // namespace

// Everything db_open allocated, released; the engine closed.
void release_tables(Engine& e) {
  release(e.records);
  release(e.owner_refs);
  release(e.member_refs);
  release(e.fields);
  e.cache.reset();
  e.slot_order.reset();
  e.zero_block.reset();
  e.work_block.reset();
  key_index_release(e);
  // This closes no handle, so open files must be closed before.
  release(e.files);
  for (int& p : e.pool) p = -1;
  release(e.key_headers);
  release(e.data_headers);
  release(e.currency);
  e.pager.reset();
  e.cur_record = e.cur_field = e.cur_owner_ref = e.cur_member_ref = 0;
  forget_found_names(e);
  e.cur_currency = 0;
  e.before_pool_close = nullptr;
  e.open = false;
}

void allocate_tables(Engine& e, std::size_t n) {
  e.cache = std::make_unique<PageSlot[]>(kCacheSlots);
  e.unread_slots = 0;
  e.slot_order = std::make_unique<std::uint8_t[]>(kCacheSlots);
  for (int i = 0; i < kCacheSlots; ++i) e.slot_order[i] = static_cast<std::uint8_t>(i);
  e.zero_block = std::make_unique<unsigned char[]>(kZeroBlockSize);
  e.work_block = std::make_unique<unsigned char[]>(4 * kWorkBufferSize);
  // Key files come first: with n = 3, type 1 has key file 1 and data file 3 + 1 = 4.
  e.files.assign(2 * n, FileEntry{dos::kNoHandle, false});
  for (int& p : e.pool) p = -1;
  e.key_headers.assign(n, KeyFileHeader{});
  e.data_headers.assign(n, DataFileHeader{});
  e.currency.assign(n, CurrencyEntry{});
  e.pager = std::make_unique<Pager>();
  // Unread slots depend on this notice: their bytes are copied in before the pager changes them.
  e.pager->set_change_notice(cache_before_pager_change);
  key_index_allocate(e);
  e.before_pool_close = cache_before_close;
}

}  // namespace engine
