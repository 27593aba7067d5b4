// The engine's one process-wide instance: the catalog, the file table and
// handle pool, the file headers, the page cache, the work buffers and the
// currency table.  db_open allocates every table here; db_close releases
// them; no operation allocates in between.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/layout.h"
#include "engine/pager.h"
#include "platform/dos.h"

namespace engine {

constexpr int kCacheSlots = 16;
constexpr int kPoolSize = 12;
constexpr int kZeroBlockSize = 2048;
constexpr int kPathSize = 128;

// One cached key page.
struct PageSlot {
  std::uint16_t record_type;
  std::uint16_t field_index;
  std::uint16_t page_no;  // 0: the slot is empty
  unsigned char page[kPageSize];
  std::uint16_t dirty;    // bit 0: differs from the file
};

// One data or key file.
struct FileEntry {
  dos::Handle handle;  // kNoHandle while closed
  bool written;        // written since opened or last committed
  std::uint32_t position = 0;  // of the next transfer through the pager
};

struct Engine {
  bool open = false;

  // Catalog.
  DictHeader header{};
  std::vector<RecordDesc> records;
  std::vector<OwnerRef> owner_refs;
  std::vector<MemberRef> member_refs;
  std::vector<FieldDesc> fields;
  // Cursors: indexes into the tables above.
  int cur_record = 0;
  int cur_field = 0;
  int cur_owner_ref = 0;
  int cur_member_ref = 0;
  // Directory text (used as a plain prefix) and the path buffer.
  char directory[kPathSize] = {};
  char path[kPathSize] = {};
  char prefix[5] = {};  // file prefix, at most 4 characters

  // Page cache (16 slots) and recency order: slot_order[0] most recent.
  std::unique_ptr<PageSlot[]> cache;
  std::unique_ptr<std::uint8_t[]> slot_order;
  std::unique_ptr<unsigned char[]> zero_block;  // 2048 zero bytes
  // Work buffers 1 to 4 (index 0 to 3), 1024 bytes each.
  std::unique_ptr<unsigned char[]> work_block;
  unsigned char* work(int n) { return work_block.get() + (n - 1) * kWorkBufferSize; }

  // Files: key files of record types 0..n-1, then data files.
  std::vector<FileEntry> files;
  // Handle pool: indexes into files, most recently used first; -1 empty.
  int pool[kPoolSize] = {};
  std::vector<KeyFileHeader> key_headers;
  std::vector<DataFileHeader> data_headers;

  // Every transfer of the data and key files, and the transaction's
  // journal; rolled_back: db_open found an interrupted transaction and
  // undid it.
  std::unique_ptr<Pager> pager;
  bool rolled_back = false;
  bool files_unusable = false;  // a rollback could not complete

  // Currency.
  std::vector<CurrencyEntry> currency;
  int cur_currency = 0;  // record type whose entry is the current one

  int record_count() const { return static_cast<int>(records.size()); }
  int key_file_index(int t) const { return t; }
  int data_file_index(int t) const { return record_count() + t; }
  KeyFileHeader& key_header(int t) { return key_headers[static_cast<std::size_t>(t)]; }
  CurrencyEntry& currency_of(int t) { return currency[static_cast<std::size_t>(t)]; }
  CurrencyEntry& current_currency() { return currency[static_cast<std::size_t>(cur_currency)]; }
  const FieldDesc& current_field() const { return fields[static_cast<std::size_t>(cur_field)]; }
  const RecordDesc& current_record() const { return records[static_cast<std::size_t>(cur_record)]; }
};

// The instance, constant-initialised, so that it is there before any code
// runs; db() is the one way to it.
extern constinit Engine the_engine;
inline Engine& db() { return the_engine; }

}  // namespace engine
