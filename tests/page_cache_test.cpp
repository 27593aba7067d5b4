// The key page cache: fill order, least-recently-used reuse, write-back of
// dirty pages, lookups of any page of a key, flush and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <fstream>
#include <random>
#include <vector>

#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/layout.h"
#include "engine/page_cache.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/engine_fixture.h"

namespace {

using dos::fault::Op;
using engine::db;
using testing_support::EngineTest;
using testing_support::under_trap;

constexpr int kPages = 40;  // pages in record type 0's key file; page p is all p

class PageCacheTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::vector<unsigned char> file(engine::page::start(kPages + 1));
    engine::KeyFileHeader h{};
    std::memcpy(h.file_name, "VL010000.key", 12);
    h.next_page = kPages + 1;
    engine::encode(h, file.data());
    for (int p = 1; p <= kPages; ++p) std::memset(&file[engine::page::start(p)], p, 512);
    std::ofstream(dir_.file("VL010000.KEY"), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    tools::DictWriter d;
    d.record("A_KEYS", {{"Key", 0x01, 10, true, 0}, {"Other", 0x01, 10, true, 1}});
    d.record("B_MORE", {{"Key", 0x01, 10, true, 0}});
    ASSERT_EQ(open_db(d), DB_OK);
    ASSERT_EQ(under_trap([] { engine::open_key_file(0); }), DB_OK);
    dos::fault::reset();
    base_ = db().pager->TEST_counters();
  }

  int get(int p, int f = 0) {
    int s = -1;
    EXPECT_EQ(under_trap([&] { s = engine::cache_get(0, f, std::uint16_t(p)); }), DB_OK);
    return s;
  }
  void fill_all() {
    for (int p = 1; p <= engine::kCacheSlots; ++p) get(p);
  }
  // Changes the cached page in place as the key operations do.
  void change(int s, unsigned char fill) {
    std::memset(engine::cache_page(s), fill, engine::kPageSize);
    engine::cache_mark_dirty(s);
  }
  unsigned char on_disk(int p) { return file_bytes(key_name(0))[engine::page::start(p) + 7]; }
  std::vector<int> order() {
    return std::vector<int>(db().slot_order.get(), db().slot_order.get() + 16);
  }
  // Page transfers between the cache and the file layer below it (the
  // pager, which holds them until the commit).
  long reads() { return long(db().pager->TEST_counters().reads - base_.reads); }
  long writes() { return long(db().pager->TEST_counters().writes - base_.writes); }

  engine::Pager::Counters base_;
};

TEST_F(PageCacheTest, SlotsFillFromFifteenDownAndTheFirstFilledIsReusedFirst) {
  for (int p = 1; p <= 16; ++p) {
    const int s = get(p);
    EXPECT_EQ(s, 16 - p);
    EXPECT_EQ(engine::cache_page(s)[100], p);
    EXPECT_EQ(engine::cache_slot(s).page_no, p);
    EXPECT_EQ(engine::cache_slot(s).dirty, 0);
  }
  EXPECT_EQ(reads(), 16);
  EXPECT_EQ(get(17), 15);
  EXPECT_EQ(reads(), 17);
  EXPECT_EQ(engine::cache_lookup(0, 0, 1), -1);
  EXPECT_EQ(order().front(), 15);
  EXPECT_EQ(order().back(), 14);  // page 2, next to go
}

TEST_F(PageCacheTest, UsingAPageAgainProtectsIt) {
  fill_all();
  EXPECT_EQ(get(1), 15);  // cached: no read
  EXPECT_EQ(reads(), 16);
  EXPECT_EQ(get(17), 14);  // page 2 goes instead
  EXPECT_EQ(get(18), 13);
  EXPECT_EQ(engine::cache_lookup(0, 0, 1), 15);
}

TEST_F(PageCacheTest, CleanVictimIsDroppedAndDirtyOneWrittenFirst) {
  fill_all();
  EXPECT_EQ(get(17), 15);
  EXPECT_EQ(writes(), 0);
  EXPECT_FALSE(db().files[0].written);

  change(14, 0xD2);  // page 2, now the least recently used
  EXPECT_EQ(get(18), 14);
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(on_disk(2), 0xD2);
  EXPECT_TRUE(db().files[0].written);
  EXPECT_EQ(engine::cache_slot(14).page_no, 18);
  EXPECT_EQ(engine::cache_slot(14).dirty, 0);
  EXPECT_EQ(engine::cache_page(14)[0], 18);
}

TEST_F(PageCacheTest, PageZeroFindsTheLowestNumberedSlotOfTheKey) {
  EXPECT_EQ(get(3), 15);
  EXPECT_EQ(get(5), 14);
  EXPECT_EQ(get(7, 1), 13);  // another key of the same file
  EXPECT_EQ(get(3), 15);     // most recent
  EXPECT_EQ(engine::cache_lookup(0, 0, 0), 14);
  EXPECT_EQ(order().front(), 14);  // the lookup touches it
  EXPECT_EQ(engine::cache_lookup(0, 1, 0), 13);
  EXPECT_EQ(engine::cache_lookup(1, 0, 0), -1);
  EXPECT_EQ(engine::cache_lookup(0, 2, 0), -1);
}

TEST_F(PageCacheTest, FlushWritesDirtyPagesAndKeepsThemCached) {
  fill_all();
  change(3, 0xA3);   // page 13
  change(9, 0xA9);   // page 7
  change(12, 0xAC);  // page 4
  const auto before = order();
  ASSERT_EQ(under_trap([] { engine::cache_flush(); }), DB_OK);
  EXPECT_EQ(writes(), 3);
  EXPECT_EQ(order(), before);
  for (int s = 0; s < 16; ++s) {
    EXPECT_EQ(engine::cache_slot(s).dirty, 0);
    EXPECT_EQ(engine::cache_slot(s).page_no, 16 - s);
  }
  EXPECT_EQ(on_disk(13), 0xA3);
  EXPECT_EQ(on_disk(7), 0xA9);
  EXPECT_EQ(on_disk(4), 0xAC);
  const long r = reads();
  for (int p = 1; p <= 16; ++p) get(p);
  EXPECT_EQ(reads(), r);
  ASSERT_EQ(under_trap([] { engine::cache_flush(); }), DB_OK);
  EXPECT_EQ(writes(), 3);  // nothing left to write
}

// A flush whose commit fails at any of its writes or syncs rolls every
// page changed since the last commit back: the cache forgets them and the
// file keeps what it had.
TEST_F(PageCacheTest, FailingFlushRollsEveryChangedPageBack) {
  const struct {
    Op op;
    int nth;
  } faults[] = {{Op::Write, 1}, {Op::Write, 2}, {Op::Write, 3}, {Op::Sync, 1}, {Op::Sync, 2}};
  for (const auto& f : faults) {
    SCOPED_TRACE(std::string(doubles::op_name(f.op)) + " " + std::to_string(f.nth));
    fill_all();
    change(13, 0xB3);
    change(14, 0xB4);
    change(15, 0xB5);
    dos::fault::reset();
    dos::fault::arm(f.op, f.nth, dos::kErrWriteFault);
    EXPECT_EQ(db_flush(), DB_IO_ERROR);
    EXPECT_EQ(dos::last_error(), dos::kErrWriteFault);
    dos::fault::reset();
    for (int s = 0; s < engine::kCacheSlots; ++s) {
      EXPECT_EQ(engine::cache_slot(s).page_no, 0);
      EXPECT_EQ(engine::cache_slot(s).dirty, 0);
    }
    EXPECT_EQ(on_disk(3), 3);
    EXPECT_EQ(on_disk(2), 2);
    EXPECT_EQ(on_disk(1), 1);
    EXPECT_EQ(db_flush(), DB_OK);
    EXPECT_EQ(on_disk(1), 1);
    EXPECT_EQ(file_size(key_name(0)), long(engine::page::start(kPages + 1)));
  }
  EXPECT_EQ(db_close(), DB_OK);
  EXPECT_EQ(on_disk(1), 1);
}

TEST_F(PageCacheTest, FailedWriteBackKeepsTheVictimDirtyInFront) {
  fill_all();
  change(15, 0xE1);
  // The key file closed behind the cache's back, and opening it again fails.
  auto& e = db();
  dos::close_file(e.files[0].handle);
  e.files[0] = engine::FileEntry{dos::kNoHandle, false};
  for (int& p : e.pool) p = -1;
  dos::fault::arm(Op::Open, 1, dos::kErrWriteFault);
  EXPECT_EQ(under_trap([] { engine::cache_get(0, 0, 17); }), DB_IO_ERROR);
  EXPECT_EQ(engine::cache_slot(15).page_no, 1);
  EXPECT_EQ(engine::cache_slot(15).dirty, 1);
  EXPECT_EQ(engine::cache_page(15)[0], 0xE1);
  EXPECT_EQ(order().front(), 15);
  EXPECT_EQ(order().back(), 14);
}

TEST_F(PageCacheTest, FailedReadLeavesTheSlotEmpty) {
  // Page 25 lies in a part of the file that no read has reached yet; of a
  // read of that part cut at 100 bytes, its first 68 bytes arrive.
  struct Case {
    const char* what;
    int page;
    Op op;
    long short_count;
    long moved;
    int field = 0;
  };
  const Case cases[] = {
      {"short read", 25, Op::Read, 100, 68},
      {"failed read", 25, Op::Read, -1, 0},
      {"failed seek", 25, Op::Seek, -1, 0},
      {"page beyond the file", kPages + 1, Op::Count, -1, 0},
      {"page 0 of an uncached key", 0, Op::Count, -1, 0, 1},
  };
  fill_all();  // every victim held a page of its own before
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.op != Op::Count) dos::fault::arm(c.op, 1, dos::kErrReadFault, c.short_count);
    int taken = -1;
    EXPECT_EQ(under_trap([&] { taken = engine::cache_get(0, c.field, std::uint16_t(c.page)); }),
              DB_IO_ERROR);
    const int front = order().front();
    const engine::PageSlot& slot = engine::cache_slot(front);
    EXPECT_EQ(slot.page_no, 0);
    EXPECT_EQ(slot.record_type, 0);
    EXPECT_EQ(slot.dirty, 0);
    // Cleared, but for the bytes that a short read moved.
    for (int i = 0; i < engine::kPageSize; ++i)
      ASSERT_EQ(engine::cache_page(front)[i], i < c.moved ? c.page : 0) << "byte " << i;
    EXPECT_EQ(engine::cache_lookup(0, c.field, std::uint16_t(c.page)), -1);
    dos::fault::reset();
  }
}

TEST_F(PageCacheTest, TouchAndDemoteMoveOneSlot) {
  engine::cache_touch(5);
  EXPECT_EQ(order(), (std::vector<int>{5, 0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  engine::cache_touch(5);
  EXPECT_EQ(order()[0], 5);
  EXPECT_EQ(order()[1], 0);
  engine::cache_demote(5);
  EXPECT_EQ(order(), (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 5}));
  engine::cache_demote(5);
  EXPECT_EQ(order().back(), 5);
  int s = -1;
  ASSERT_EQ(under_trap([&] { s = engine::cache_take_lru(); }), DB_OK);
  EXPECT_EQ(s, 5);
  EXPECT_EQ(order().front(), 5);
}

// Touching a run of slots at once leaves the order that touching them one
// after another leaves: from orders of every kind, runs of every length
// (slots anywhere in the order, the front ones among them or not), and
// runs naming a slot twice.
TEST_F(PageCacheTest, ATouchOfARunLeavesWhatTouchesOneByOneLeave) {
  std::mt19937 rng(14);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::uint8_t> start(engine::kCacheSlots);
    for (int i = 0; i < engine::kCacheSlots; ++i) start[std::size_t(i)] = std::uint8_t(i);
    std::shuffle(start.begin(), start.end(), rng);
    std::vector<std::uint8_t> slots = start;
    if (round % 4 == 0)
      std::reverse(slots.begin(), slots.end());  // the back of the order first
    else
      std::shuffle(slots.begin(), slots.end(), rng);
    slots.resize(std::size_t(1 + round % engine::kCacheSlots));
    if (round % 5 == 4 && slots.size() > 2) slots[slots.size() - 1] = slots[0];  // a slot twice
    SCOPED_TRACE("round " + std::to_string(round));
    std::memcpy(db().slot_order.get(), start.data(), start.size());
    for (const std::uint8_t s : slots) engine::cache_touch(s);
    const std::vector<int> one_by_one = order();
    std::memcpy(db().slot_order.get(), start.data(), start.size());
    engine::cache_touch_run(slots.data(), int(slots.size()));
    EXPECT_EQ(order(), one_by_one);
  }
}

TEST_F(PageCacheTest, PageWriteReopensAClosedKeyFile) {
  const int s = get(4);
  change(s, 0xC4);
  // The key file closed behind the cache's back.
  auto& e = db();
  dos::close_file(e.files[0].handle);
  e.files[0] = engine::FileEntry{dos::kNoHandle, false};
  for (int& p : e.pool) p = -1;
  ASSERT_EQ(under_trap([] { engine::cache_flush(); }), DB_OK);
  EXPECT_EQ(dos::fault::calls(Op::Open), 1);
  EXPECT_NE(e.files[0].handle, dos::kNoHandle);
  EXPECT_EQ(on_disk(4), 0xC4);
  EXPECT_EQ(file_size(key_name(0)), long(engine::page::start(kPages + 1)));
}

TEST_F(PageCacheTest, AnEmptySlotIsNeverWritten) {
  engine::cache_slot(7).dirty = 1;  // no page in it
  EXPECT_EQ(under_trap([] { engine::page_write(7); }), DB_IO_ERROR);
  ASSERT_EQ(under_trap([] { engine::cache_flush(); }), DB_OK);
  EXPECT_EQ(engine::cache_slot(7).dirty, 0);
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(file_size(key_name(0)), long(engine::page::start(kPages + 1)));
}

// A run of takes in one pass leaves the slots, the order and the pages
// written back as the same number of cache_take_lru_unfilled calls one by
// one: with dirty victims among the slots, an unread one, runs shorter and
// longer than the cache (the same slots coming round again), and a
// write-back that fails on the way.
TEST_F(PageCacheTest, ARunOfTakesLeavesWhatTakesOneByOneLeave) {
  struct Outcome {
    int status;
    unsigned taken;  // slots taken before the run ended
    long writes;
    std::vector<unsigned char> cache, disk;
    bool operator==(const Outcome&) const = default;
  };
  auto outcome = [&](bool run, unsigned count, bool fail) {
    engine::cache_discard_all();
    for (int i = 0; i < engine::kCacheSlots; ++i) db().slot_order[i] = std::uint8_t(15 - i);
    fill_all();
    for (int p : {3, 9, 1, 12}) get(p);
    for (int p : {2, 3, 10, 16}) change(engine::cache_lookup(0, 0, std::uint16_t(p)), 0xA0 + p);
    const int s5 = engine::cache_lookup(0, 0, 5);
    EXPECT_TRUE(engine::page_held(0, 5));
    engine::page_fill_unread(s5, 0, 0, 5);
    if (fail) {  // the key file closed behind the cache's back, and opening it again fails
      auto& e = db();
      dos::close_file(e.files[0].handle);
      e.files[0] = engine::FileEntry{dos::kNoHandle, false};
      for (int& p : e.pool) p = -1;
      dos::fault::arm(Op::Open, 1, dos::kErrWriteFault);
    }
    const long before = writes();
    Outcome o{};
    o.status = under_trap([&] {
      if (run) {
        engine::cache_take_run(count, o.taken);
      } else {
        for (unsigned i = 0; i < count; ++i) {
          engine::cache_take_lru_unfilled();
          o.taken = std::min(i + 1, unsigned(engine::kCacheSlots));
        }
      }
    });
    dos::fault::reset();
    o.writes = writes() - before;
    o.cache = testing_support::cache_state();
    for (int p = 1; p <= 20; ++p) o.disk.push_back(on_disk(p));
    return o;
  };
  for (const bool fail : {false, true})
    for (const unsigned count : {1u, 2u, 7u, 15u, 16u, 17u, 20u, 32u, 35u}) {
      SCOPED_TRACE(std::to_string(count) + (fail ? " takes, a write-back failing" : " takes"));
      const Outcome one_by_one = outcome(false, count, fail);
      // Sixteen takes or more reach every dirty victim.
      if (count >= 16) {
        EXPECT_EQ(one_by_one.status, fail ? DB_IO_ERROR : DB_OK);
      }
      EXPECT_TRUE(outcome(true, count, fail) == one_by_one);
    }
}

}  // namespace
