// ===========================================================================
// The engine, in brief.
//
// WHAT LIVES WHERE.  db.h is the whole face the program sees: db_call and
// the named calls, with their contracts.  call_frame holds db_call, the
// handler table and the one runner through which every entry (db_call's
// operations and maintenance.h's) runs its handler: the fatal I/O trap
// (io_trap.h) is caught there, the failure counted, and the transaction of
// a call abandoned after it changed something failed.
// catalog loads and checks the dictionary and finds names (a few found
// names of each kind remembered, the same text found again without a
// search).  transaction
// holds db_open, db_flush and db_close: the recovery at open of what an
// interrupted run left, the commit of a transaction (the changed key pages
// into the pager, then the pager's commit) and its rollback when the
// commit fails (the cache dropped, the files closed, the pager's rollback,
// headers and currencies forgotten), and draws the transaction's named
// states (Idle, Changed, Spilled, Committing, Failed, Unusable), which the
// pager holds.  engine_tables allocates and releases every other table;
// this file holds them all in one instance.  file_manager names, creates, opens and commits the
// data and key files through a pool of at most 12 handles, and hands every transfer to the pager,
// which holds a transaction's reads and writes in block frames and makes each commit atomic with
// its rollback journal (journal_format.h its bytes, journal_writer and journal_reader the only
// units that write and read them, journal_check the judge of every record before a recovery
// acts);
// record_slots places, allocates, frees and moves slots; page_cache keeps
// 16 key pages and reuses the least recently used slot (a slot handed back
// by cache_demote counting as the least recent); key_compare orders
// values; key_chain walks, inserts into and deletes from the page chains of
// a key; key_index computes those walks from an ordered index of each
// chain's pages; store_all stores a whole table into an empty one, laying
// its slots in file order and its key pages in a caller's work area by
// key_chain's rules without the cache; key_lookup tells whether a key holds
// a value from key_index alone; navigation holds the currencies (and the
// current record's number alone, db_current_record) and the key calls;
// records stores, modifies and deletes; sets links owners and members (and
// finds a member's owner without reading it, db_find_owner).  layout.h
// owns every stored byte: codes, flags, sizes, offsets and the encode/decode
// of each structure.  inspect.h is the read-only view the tools take of the
// catalog; check_* are the checks of vlcdb check and the program's
// pre-check, and maintenance.h the repairs built on them.
//
// FILES.  The dictionary: a 128-byte header (counts, file prefix), then
// the RecordDescs, OwnerRefs, MemberRefs and FieldDescs; read once at
// db_open and never written.  Each record type t has a data file
// PREFIXtttt.DAT and a key file PREFIXtttt.KEY, each opening with a 32-byte
// header that names the file.  A data file holds fixed-length slots from
// offset 32 (record number n at 32 + (n - 1) x slot_length): data_offset,
// the free-chain link, one OwnerBlock per set owned, one MemberBlock per
// set belonged to, then the data; it grows by 2048-byte blocks of zeros.
// Freed slots form a chain from the header's free_record.  A key file holds
// 512-byte pages (page p at p x 512 - 480); each key (up to 8 per record
// type) is a doubly linked chain of pages in value order from the header's
// first_page[k], each page a 10-byte header and entries of RecordNumber and
// value; emptied pages go onto the free list from free_page.  From a
// commit's start (or an early spill) to its end the rollback journal
// PREFIXJRNL.JNL stands beside them (its records: journal_format.h).
//
// COST MODEL.  Every slot and page transfer goes through the pager: a
// block read once is served from its frame while it stays cached (frames
// read once give way before those read again), and writes are held until
// the commit, which writes them in file order in large writes and syncs
// them, the journal synced first.  Key pages come through the cache: a hit
// costs no transfer, a miss one page read, and reusing a slot whose page
// changed costs a page write first.  A walk that the key index computes
// finds its stopping page by binary search and reads only that page when
// the pager holds the others it leaves cached: those are copied in when
// first used (a slot evicted unused costs nothing).  A chain the index
// cannot follow (damaged, unordered, longer than a lane) is walked, one
// page per step.  Files beyond the 12th open close the least recently used
// one (its changed key pages written first).  db_flush and db_close commit;
// db_flush also closes and reopens each written file.  Nothing allocates
// after db_open.
//
// INVARIANTS.  After every call that did not fail: every table is sized by
// the dictionary, and every index into one is checked before use whatever
// the files hold; every open file is in the pool exactly once; a cached
// page is dirty only while it differs from its file as the transaction
// sees it, and its file is open while it is dirty; an unread slot's bytes
// are held unchanged by the pager; a lane of the key index holds its
// chain's pages as they are, or is dropped; headers in memory are those of
// the transaction for data files, and for key files differ only within a
// store, modify or delete.  A key position or RecordNumber taken from a
// file or a caller is checked before it is followed: a damaged file gives
// DB_IO_ERROR, never a read or write outside a buffer, page or file.  The
// engine knows nothing of what the records mean.
// ===========================================================================
//
// The engine's one process-wide instance: the catalog, the file table and
// handle pool, the file headers, the page cache, the work buffers and the
// currency table.  db_open allocates every table here; db_close releases
// them; no operation allocates in between.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/key_index.h"
#include "engine/layout.h"
#include "engine/pager.h"
#include "engine/pending_appends.h"
#include "platform/dos.h"

namespace engine {

constexpr int kCacheSlots = 16;
// A slot's number packed into the low bits beside another number (the key
// index's walk packs a visit and a slot so): kSlotBits of them.
constexpr unsigned kSlotBits = 4;
constexpr unsigned kSlotMask = (1u << kSlotBits) - 1;
static_assert((1 << kSlotBits) == kCacheSlots, "a slot's number fills kSlotBits bits");
// A set of slots, a bit each.
using SlotSet = std::uint16_t;
static_assert(sizeof(SlotSet) * 8 == kCacheSlots, "a bit per slot");
constexpr int kPoolSize = 12;
constexpr int kZeroBlockSize = kGrowthBlockSize;
constexpr int kPathSize = 128;

// The four work buffers of kWorkBufferSize bytes, named by the part each
// plays.  A unit that fills a buffer for its own use says so here, so that
// no caller keeps anything in that buffer across the call.
enum class WorkBuffer : int {
  // The record an operation handles whole: the slot image of store,
  // delete and the fetches, modify's old image; in set operations the
  // owner's slot.
  kRecord = 1,
  // Modify's new image; in set operations the member's slot (or the
  // record's own slot while it leaves its sets).  slot_alloc reads a free
  // slot's link here: nothing is kept here across an allocation.
  kSecond = 2,
  // Set chains: the neighbour (or the owner) being rewritten.
  kNeighbour = 3,
  // Set chains: the neighbour on the other side.
  kOtherNeighbour = 4,
};

// One cached key page.  Its bytes are reached through cache_page()
// (page_cache.h): a slot that a computed walk filled may hold its page
// before its bytes are copied in (`unread`), and the accessor copies them
// on first use.
struct PageSlot {
  std::uint16_t record_type;
  std::uint16_t field_index;
  std::uint16_t page_no;  // 0: the slot is empty
  unsigned char image[kPageSize];
  std::uint16_t dirty;  // kPageDirty: differs from the file
  // The page's bytes are still only in the pager's frames (where
  // Engine::unread_at says), which hold them unchanged until they are
  // copied in: the pager's change notice copies them before they change.
  // Never dirty while unread.
  bool unread = false;
};
constexpr std::uint16_t kPageDirty = 0x0001;

// One data or key file.
struct FileEntry {
  dos::Handle handle;          // kNoHandle while closed
  bool written;                // written since opened or last committed
  std::uint32_t position = 0;  // of the next transfer through the pager
};

// One key's lane of the key index (key_index.h): its chain pages in chain
// order, each with its page number, full flag and first and last values,
// in tables carved from the index block at db_open.
struct IndexLane {
  bool used = false;  // holds the key (rt, f)
  int rt = 0;
  int f = 0;
  unsigned length = 0;    // key field length
  unsigned count = 0;     // pages in the chain
  unsigned capacity = 0;  // pages the lane holds for this key length
  // Text values are held folded as the key compares them (see
  // key_index.cpp), so that their order is that of memcmp.
  bool folded = false;
  std::uint16_t* pages = nullptr;
  std::uint8_t* full = nullptr;
  // Per position the number of its pair of values (first, last) in
  // `values`: a page coming in or leaving moves the numbers, not the
  // values.  Numbers of pages gone are reused, the last freed first.
  std::uint16_t* value_at = nullptr;
  unsigned char* values = nullptr;
  std::uint16_t spare = 0xFFFF;     // last freed number; its pair holds the one freed before
  std::uint16_t unused = 0;         // numbers from here on never used
  std::uint8_t* members = nullptr;  // bit per page number: in the chain
  // Positions found for the pages of cache slots, while `version` (changed
  // whenever positions shift) is the one they were found under.
  std::uint32_t version = 0;
  std::uint32_t slot_version[kCacheSlots] = {};
  std::uint16_t slot_page[kCacheSlots] = {};
  int slot_position[kCacheSlots] = {};
  // The values of slot s's page were found to be the ones held at its
  // position while the slot had stamp agreed_stamp[s] (Engine::slot_stamp)
  // and the lane's content was `epoch` (changed with every change of it).
  std::uint64_t epoch = 0;
  std::uint64_t agreed_stamp[kCacheSlots] = {};
  std::uint64_t agreed_epoch[kCacheSlots] = {};
  // Slot s's page header was found to agree with the lane (soundness,
  // fullness, links to the neighbours at its position) while the slot had
  // stamp linked_stamp[s], the lane `epoch` linked_epoch[s] and the key
  // file next_page linked_next[s]: the same look gives the same answer
  // until one of them changes.
  std::uint64_t linked_stamp[kCacheSlots] = {};
  std::uint64_t linked_epoch[kCacheSlots] = {};
  std::uint16_t linked_next[kCacheSlots] = {};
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
  // Lookups of each kind that found their name (catalog.cpp): a lookup of
  // the same text, within the same record type, finds the same entry and
  // leaves the cursor where that search left it.  A few are kept, each in
  // the place the address of the name asked for chose (callers pass the
  // same few names again and again); the text decides, never the address.
  struct FoundName {
    int within = -1;  // the record type searched (-1 for record types)
    int at = -1;      // the entry found: record type, field or ref index; -1: none
    int answer = -1;  // what the lookup returned
  };
  struct FoundNames {
    static constexpr unsigned kPlaces = 8;
    FoundName place[kPlaces];
    static unsigned place_of(const char* name) {
      const auto a = reinterpret_cast<std::uintptr_t>(name);
      return unsigned((a >> 3) ^ (a >> 7)) % kPlaces;
    }
    const FoundName& of(const char* name) const { return place[place_of(name)]; }
    FoundName& of(const char* name) { return place[place_of(name)]; }
  };
  FoundNames found_record, found_field, found_owner_ref, found_member_ref;
  // Directory text (used as a plain prefix) and the path buffer.
  char directory[kPathSize] = {};
  char path[kPathSize] = {};
  char prefix[5] = {};  // file prefix, at most 4 characters

  // Page cache (kCacheSlots slots) and recency order: slot_order[0] most
  // recent.
  std::unique_ptr<PageSlot[]> cache;
  std::unique_ptr<std::uint8_t[]> slot_order;
  // A stamp per slot, new whenever its page or bytes may change (taken,
  // filled, marked dirty, emptied); stamps are never reused.
  std::uint64_t slot_stamp[kCacheSlots] = {};
  std::uint64_t stamps = 0;
  // Unread slots: a bit per slot that may be unread (every unread one has
  // its bit), and where the pager holds the page of each.
  SlotSet unread_slots = 0;
  struct UnreadPage {
    int file;
    std::uint32_t offset;
  } unread_at[kCacheSlots] = {};
  std::unique_ptr<unsigned char[]> zero_block;  // one growth block of zero bytes
  // Work buffers 1 to 4 (index 0 to 3), 1024 bytes each.
  std::unique_ptr<unsigned char[]> work_block;
  // Key index: its lanes and their block, and builds per field this open.
  IndexLane index_lanes[kIndexLanes] = {};
  std::unique_ptr<unsigned char[]> index_block;
  std::unique_ptr<std::uint8_t[]> index_builds;
  unsigned char* work(WorkBuffer b) { return TEST_work(static_cast<int>(b)); }
  // For tests: buffer n from 1 to 4, by number (as the tests name them).
  unsigned char* TEST_work(int n) { return work_block.get() + (n - 1) * kWorkBufferSize; }

  // Files: key files of record types 0..n-1, then data files.
  std::vector<FileEntry> files;
  // Handle pool: indexes into files, most recently used first; -1 empty.
  int pool[kPoolSize] = {};
  // Told the file index before the pool closes a file to make room; the
  // page cache writes back the changed pages of a key file there.
  void (*before_pool_close)(int file) = nullptr;
  std::vector<KeyFileHeader> key_headers;
  std::vector<DataFileHeader> data_headers;

  // Every transfer of the data and key files, the transaction's journal
  // and its state; rolled_back: db_open found an interrupted transaction
  // and undid it.
  std::unique_ptr<Pager> pager;
  bool rolled_back = false;
  // A rollback could not complete (transaction.h): no file may be opened
  // until the next open has finished it from the journal.
  bool files_unusable() const { return pager && pager->state() == TxState::Unusable; }
  unsigned io_failures = 0;  // calls that returned -1 since db_open
  // The last commit's appends: delivered, still waiting, what stopped them.
  PendingAppends::Outcome appends;
  int journal_left_error = 0;  // since db_open: a committed journal left on the disk
  // The deletions the last commit could not make (pending for the next
  // commit, or the next open): how many, and the first ones with the DOS
  // error of each.  Kept past db_close, for the caller to report.
  static constexpr int kUndeletedShown = 32;
  char append_stem[9] = {};  // db_set_append_stem's; empty: none
  int undeleted_count = 0;
  char undeleted_paths[kUndeletedShown][kPathSize] = {};
  int undeleted_errors[kUndeletedShown] = {};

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
