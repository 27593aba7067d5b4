// Key page chains: page layout on disk, splits, inserts at either end,
// equal values, best-guess landings, page freeing and reuse, and damaged
// pages that must end an operation with -1 instead of a stray read.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/key_chain.h"
#include "engine/layout.h"
#include "engine/page_cache.h"
#include "tests/support/engine_fixture.h"

namespace {

using engine::db;
using testing_support::under_trap;
using Bytes = std::vector<unsigned char>;

// Field indexes of the one record type A_KEYS.
constexpr int kName = 0;  // character, 30 bytes, key 0: capacity 14
// A page has 512 bytes: a head of 10, then entries of a 4-byte record number and the value. The
// capacity is (512 - 10) / (length + 4), rounded down: 502 / 8 = 62 here and 502 / 34 = 14 for
// kName.
constexpr int kNum = 1;   // signed 32-bit, key 1: capacity 62
// The wide field keeps pages small: 502 / 126 gives 3 entries, so the fourth insert already splits
// a page. The number takes the first 4 bytes and num() leaves the other 118 zero.
constexpr int kWide = 2;  // signed 32-bit read from a 122-byte field, key 2: capacity 3
// The text counterpart of kWide, 502 / 164 = 3 entries a page, for searches that must cross pages
// in a character key.
constexpr int kText = 3;  // character, 160 bytes, key 3: capacity 3
// It has kNum's length, so its pages have the same entry size and capacity; the two differ in type
// alone.
constexpr int kAny = 4;   // type 0x40 (no order), 4 bytes, key 4

// A page decoded from the file's bytes, not from the cache. records[i] and values[i] belong to the
// same entry; both stay empty when the page's entry size does not fit the field asked for.
struct PageImage {
  std::uint16_t no = 0, prev = 0, next = 0, count = 0, entry_size = 0, flags = 0;
  std::vector<std::uint32_t> records;
  std::vector<Bytes> values;
  bool tail_zero = true;  // every byte behind the entries is zero
};

// The tests call the key functions directly on key file 0 and store no data records, so a record
// number is just a label that shows where an entry ended up.
class KeyChainTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The order of the fields must match the constants kName to kAny, which are used as indexes
    // into db().fields. The last number of each field is its key number.
    ASSERT_EQ(open_db(tools::DictWriter().record("A_KEYS", {{"Name", 0x01, 30, true, 0},
                                                            {"Num", 0x08, 4, true, 1},
                                                            {"Wide", 0x08, 122, true, 2},
                                                            {"Text", 0x01, 160, true, 3},
                                                            {"Any", 0x40, 4, true, 4}})),
              DB_OK);
    ASSERT_EQ(under_trap([] { engine::open_key_file(0); }), DB_OK);
    db().cur_currency = 0;
  }

  static unsigned length_of(int f) { return db().fields[std::size_t(f)].length; }
  static int key_of(int f) { return db().fields[std::size_t(f)].key_number; }
  // A reference to the header in memory, so a test sees a change of the first page or the free
  // list at once, without a flush.
  static engine::KeyFileHeader& header() { return db().key_headers[0]; }
  // A copy of the key's current position. Its index counts from 1, and page 0 means that there is
  // no position.
  static engine::KeyPosition pos(int f) { return db().currency_of(0).key_pos[key_of(f)]; }
  static std::uint32_t current() { return db().currency_of(0).current; }

  // A value of field f: a number, or a text.
  static Bytes num(int f, std::int32_t v) {
    // The buffer has the field's full length because the key functions take a bare pointer to the
    // value, without a length.
    Bytes b(length_of(f), 0);
    engine::put32(b.data(), static_cast<std::uint32_t>(v));
    return b;
  }
  // The text must not be longer than the field: memcpy copies all of it without a check. The rest
  // of the field stays zero.
  static Bytes text(int f, const std::string& s) {
    Bytes b(length_of(f), 0);
    std::memcpy(b.data(), s.data(), s.size());
    return b;
  }

  // The way db_store enters a value: key_create into an empty key.  The
  // field cursor stands on f, or on `cursor` when one is given.
  static DbStatus insert(int f, std::uint32_t rn, const Bytes& v, int cursor = -1) {
    db().cur_field = cursor < 0 ? f : cursor;
    db().cur_currency = 0;
    return under_trap([&] {
      // A first page of 0 means that the key has no pages yet. key_create then makes the first
      // one, while key_insert looks for a place in the chain that exists.
      if (header().first_page[key_of(f)] == 0)
        engine::key_create(0, f, rn, v.data());
      else
        engine::key_insert(0, f, rn, v.data());
    });
  }
  // There are two results: the returned one tells whether the trap ended the call, and `status` is
  // key_find's own answer. Callers preset `status` to -9, so a search that never came back shows.
  static DbStatus find(int f, const Bytes& v, DbStatus& status, int cursor = -1) {
    db().cur_field = cursor < 0 ? f : cursor;
    db().cur_currency = 0;
    return under_trap([&] { status = engine::key_find(0, f, v.data()); });
  }
  // key_delete takes no page or index; it removes the entry that key_pos names, so the position is
  // planted first. The index counts from 1.
  static DbStatus remove_at(int f, std::uint16_t page, std::uint16_t index) {
    db().cur_field = f;
    db().cur_currency = 0;
    db().currency_of(0).key_pos[key_of(f)] = {page, index};
    return under_trap([&] { engine::key_delete(0, f); });
  }

  // Writes every dirty page back and forgets every cached page, so that the
  // next access starts from the key position or the first page.
  static void drop_cache() {
    // The flush must come first: emptying a slot whose page is still dirty would lose its changes.
    // A page_no of 0 marks a slot as empty.
    ASSERT_EQ(under_trap([] { engine::cache_flush(); }), DB_OK);
    for (int s = 0; s < engine::kCacheSlots; ++s) engine::cache_slot(s).page_no = 0;
  }

  PageImage read_page(std::uint16_t p, int f) {
    // Changes may still be in the cache alone; without the flush the file's bytes would show an
    // older page.
    EXPECT_EQ(under_trap([] { engine::cache_flush(); }), DB_OK);
    const Bytes file = file_bytes(key_name(0));
    PageImage img;
    img.no = p;
    const std::size_t at = engine::page::start(p);
    // The function returns a value, so an ASSERT cannot be used in it; the failure is recorded and
    // an empty image with the page number goes back.
    if (file.size() < at + 512) {
      ADD_FAILURE() << "page " << p << " is not in the key file";
      return img;
    }
    const unsigned char* pg = file.data() + at;
    // The head is five 16-bit words: previous page at 0, next page at 2, count at 4, entry size at
    // 6 and flags at 8. The damage tests further down use the same offsets.
    img.prev = engine::get16(pg);
    img.next = engine::get16(pg + 2);
    img.count = engine::get16(pg + 4);
    img.entry_size = engine::get16(pg + 6);
    img.flags = engine::get16(pg + 8);
    const unsigned len = length_of(f);
    std::size_t end = 10;
    // Entries are decoded if the entry size fits the field. Otherwise `end` stays at 10, and
    // whatever the page holds behind its head counts against tail_zero.
    for (unsigned j = 0; j < img.count && img.entry_size == len + 4; ++j) {
      // For kName, the entry with j = 1 starts at 10 + 34 = 44, its value at 48.
      const unsigned char* e = pg + 10 + j * img.entry_size;
      img.records.push_back(engine::get32(e));
      img.values.emplace_back(e + 4, e + 4 + len);
      end = 10 + (j + 1) * img.entry_size;
    }
    // Three kWide entries end at 10 + 3 * 126 = 388; the 124 bytes from there to 512 must be zero,
    // so that nothing of a moved or deleted entry stays behind.
    for (std::size_t i = end; i < 512; ++i)
      if (pg[i] != 0) img.tail_zero = false;
    return img;
  }

  // The key's pages from its first page on, as they lie in the file.
  std::vector<PageImage> chain(int f) {
    std::vector<PageImage> pages;
    std::uint16_t p = header().first_page[key_of(f)];
    std::uint16_t prev = 0;
    // The limit of 1000 pages ends the walk even when the links form a circle.
    while (p != 0 && pages.size() < 1000) {
      pages.push_back(read_page(p, f));
      // Following the next links while comparing prev with the page just left checks both
      // directions of the chain, so a test that calls chain() also checks the links.
      EXPECT_EQ(pages.back().prev, prev) << "page " << p;
      EXPECT_EQ(pages.back().entry_size, length_of(f) + 4);
      EXPECT_TRUE(pages.back().tail_zero) << "page " << p;
      prev = p;
      p = pages.back().next;
    }
    return pages;
  }
  // Record numbers in chain order.
  std::vector<std::uint32_t> records_of(int f) {
    std::vector<std::uint32_t> out;
    for (const PageImage& pg : chain(f))
      out.insert(out.end(), pg.records.begin(), pg.records.end());
    return out;
  }
};

TEST_F(KeyChainTest, FirstEntryMakesPageOneAndSetsTheKeysFirstPage) {
  ASSERT_EQ(insert(kName, 7, text(kName, "SMITH")), DB_OK);
  EXPECT_EQ(header().first_page[key_of(kName)], 1);
  // next_page is the number a new page gets when the free list is empty; page 1 is taken, so it
  // stands at 2.
  EXPECT_EQ(header().next_page, 2);
  EXPECT_EQ(pos(kName).page, 1);
  EXPECT_EQ(pos(kName).index, 1);
  const PageImage pg = read_page(1, kName);
  EXPECT_EQ(pg.prev, 0);
  EXPECT_EQ(pg.next, 0);
  EXPECT_EQ(pg.count, 1);
  // 30 bytes of name and 4 of record number.
  EXPECT_EQ(pg.entry_size, 34);
  EXPECT_EQ(pg.flags, 0);
  EXPECT_EQ(pg.records, std::vector<std::uint32_t>{7});
  EXPECT_EQ(pg.values[0], text(kName, "SMITH"));
}

TEST_F(KeyChainTest, FifteenthInsertSplitsAFullPageSevenAndEight) {
  for (int i = 0; i < 14; ++i)
    ASSERT_EQ(insert(kName, std::uint32_t(i + 1), text(kName, std::string(1, char('A' + i)))),
              DB_OK);
  {
    const auto pages = chain(kName);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].count, 14);
    // The flag is set by the fourteenth entry, the one that fills the page, not by the insert that
    // finds it full.
    EXPECT_EQ(pages[0].flags, engine::kPageFull);
  }
  // The split leaves 7 entries on page 1 and moves 7 to the new page 2. Z sorts behind them all,
  // so it becomes the eighth there, and both pages have room again.
  ASSERT_EQ(insert(kName, 15, text(kName, "Z")), DB_OK);
  const auto pages = chain(kName);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].no, 1);
  EXPECT_EQ(pages[0].count, 7);
  EXPECT_EQ(pages[0].flags, 0);
  EXPECT_EQ(pages[1].no, 2);
  EXPECT_EQ(pages[1].count, 8);
  EXPECT_EQ(pages[1].records.back(), 15u);
  EXPECT_EQ(pos(kName).page, 2);
  EXPECT_EQ(pos(kName).index, 8);
  EXPECT_EQ(records_of(kName),
            (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST_F(KeyChainTest, ValueBelowEveryEntryGoesFirstWithoutMovingTheFirstPage) {
  for (int i = 0; i < 14; ++i)
    ASSERT_EQ(insert(kName, std::uint32_t(i + 1), text(kName, std::string(1, char('B' + i)))),
              DB_OK);
  ASSERT_EQ(insert(kName, 99, text(kName, "A")), DB_OK);
  // The new page of a split is linked in to the right, so the first page keeps its number even
  // when the new value goes to the very front.
  EXPECT_EQ(header().first_page[key_of(kName)], 1);
  EXPECT_EQ(pos(kName).page, 1);
  EXPECT_EQ(pos(kName).index, 1);
  const auto pages = chain(kName);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].count, 8);  // 7 kept, the new one in front
  EXPECT_EQ(pages[0].records.front(), 99u);
  EXPECT_EQ(pages[1].count, 7);
}

TEST_F(KeyChainTest, ValueBetweenTwoPagesGoesToTheLeftOneUnlessItIsFull) {
  // Four values make the pages [10 20] and [30 40]. With 22 added the left page is full, and 25
  // has to go in front of 30. The side the search starts from must make no difference.
  struct Case {
    const char* what;
    std::vector<int> values;  // stored in this order; capacity 3
    int start;                // page the search starts from (the only cached one)
    std::vector<std::vector<std::uint32_t>> pages;  // record numbers per page after 25
  } cases[] = {
      {"from the right, left page has room", {10, 20, 30, 40}, 2, {{1, 2, 9}, {3, 4}}},
      {"from the left, left page has room", {10, 20, 30, 40}, 1, {{1, 2, 9}, {3, 4}}},
      {"from the right, left page full", {10, 20, 30, 40, 22}, 2, {{1, 2, 5}, {9, 3, 4}}},
      {"from the left, left page full", {10, 20, 30, 40, 22}, 1, {{1, 2, 5}, {9, 3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(db_close(), DB_OK);
    // The key file is removed between close and reopen, so page numbers begin at 1 again and
    // `start` means the same page in each case.
    std::filesystem::remove(host_file(key_name(0)));
    ASSERT_EQ(reopen(), DB_OK);
    ASSERT_EQ(under_trap([] { engine::open_key_file(0); }), DB_OK);
    std::uint32_t rn = 0;
    for (int v : c.values) ASSERT_EQ(insert(kWide, ++rn, num(kWide, v)), DB_OK);
    // With the cache emptied, the page fetched next is the one cached page that the search can
    // start from.
    drop_cache();
    db().cur_field = kWide;
    ASSERT_EQ(under_trap([&] { engine::cache_get(0, kWide, std::uint16_t(c.start)); }), DB_OK);
    // Record 9 is a number that no stored value has, so the place of the new entry is plain to see
    // in the lists.
    ASSERT_EQ(insert(kWide, 9, num(kWide, 25)), DB_OK);
    std::vector<std::vector<std::uint32_t>> pages;
    for (const PageImage& pg : chain(kWide)) pages.push_back(pg.records);
    EXPECT_EQ(pages, c.pages);
  }
}

TEST_F(KeyChainTest, MiddleInsertBorrowsTheLeastRecentSlotAndGivesItBack) {
  ASSERT_EQ(insert(kNum, 1, num(kNum, 10)), DB_OK);
  ASSERT_EQ(insert(kNum, 2, num(kNum, 30)), DB_OK);
  // 20 belongs between 10 and 30, so the entry of 30 must move up. The slot at the end of
  // slot_order serves as scratch space for this and must be marked empty afterwards, or its
  // leftover bytes would pass for a page.
  ASSERT_EQ(insert(kNum, 3, num(kNum, 20)), DB_OK);
  const int last = db().slot_order[engine::kCacheSlots - 1];
  EXPECT_EQ(engine::cache_slot(last).page_no, 0) << "the scratch slot holds no page";
  EXPECT_EQ(pos(kNum).index, 2);
  EXPECT_EQ(records_of(kNum), (std::vector<std::uint32_t>{1, 3, 2}));
}

TEST_F(KeyChainTest, EqualValuesStandInInsertOrderAndAreFoundOldestFirst) {
  // Capacity 3: the equal values spread over several pages.
  const std::int32_t values[] = {50, 10, 50, 90, 50, 50, 20, 50};
  std::uint32_t rn = 0;
  // Records 1, 3, 5, 6 and 8 hold 50. A new equal value goes behind the ones already there, which
  // gives 10, 20, the five in this order, then 90.
  for (std::int32_t v : values) ASSERT_EQ(insert(kWide, ++rn, num(kWide, v)), DB_OK);
  EXPECT_EQ(records_of(kWide), (std::vector<std::uint32_t>{2, 7, 1, 3, 5, 6, 8, 4}));

  // Page 0 stands for no position, so that search begins at the first page. From the others it
  // must not settle for a 50 it meets on the way: the answer is the oldest one, record 1.
  for (int start_page = 0; start_page <= 2; ++start_page) {
    drop_cache();
    db().currency_of(0).key_pos[key_of(kWide)] = {std::uint16_t(start_page), 1};
    DbStatus status = -9;
    ASSERT_EQ(find(kWide, num(kWide, 50), status), DB_OK);
    EXPECT_EQ(status, DB_OK);
    EXPECT_EQ(current(), 1u) << "search started on page " << start_page;
  }
}

TEST_F(KeyChainTest, BestGuessWithinOnePage) {
  ASSERT_EQ(insert(kNum, 1, num(kNum, 10)), DB_OK);
  ASSERT_EQ(insert(kNum, 2, num(kNum, 20)), DB_OK);
  ASSERT_EQ(insert(kNum, 3, num(kNum, 30)), DB_OK);
  ASSERT_EQ(insert(kName, 1, text(kName, "ADAMS")), DB_OK);
  ASSERT_EQ(insert(kName, 2, text(kName, "BAKER")), DB_OK);
  ASSERT_EQ(insert(kName, 3, text(kName, "CLARK")), DB_OK);
  struct Probe {
    int field;
    Bytes value;
    DbStatus status;
    std::uint32_t lands_on;
  } probes[] = {
      {kNum, num(kNum, 15), DB_BEST_GUESS, 1},  // next smaller
      {kNum, num(kNum, 5), DB_BEST_GUESS, 1},   // never leaves the page
      {kNum, num(kNum, 35), DB_BEST_GUESS, 3},     {kNum, num(kNum, 20), DB_OK, 2},
      {kName, text(kName, "B"), DB_BEST_GUESS, 2},  // next greater
      {kName, text(kName, "A"), DB_BEST_GUESS, 1}, {kName, text(kName, "ZZ"), DB_BEST_GUESS, 3},
      {kName, text(kName, "clark"), DB_OK, 3},
  };
  // Each key has a single page here, so the position left by one probe does not influence the
  // next. On a miss a number lands on the next smaller entry and a text on the next greater,
  // unless the page has none on that side. "clark" finds CLARK because case is ignored.
  for (const Probe& p : probes) {
    DbStatus status = -9;
    ASSERT_EQ(find(p.field, p.value, status), DB_OK);
    EXPECT_EQ(status, p.status);
    EXPECT_EQ(current(), p.lands_on);
    // Reads the record number back from the entry that key_pos names. For kNum and index 2 it lies
    // at 10 + 1 * 8 = 18. The page is still cached, since the search just used it.
    EXPECT_EQ(
        engine::get32(engine::cache_page(engine::cache_lookup(0, p.field, pos(p.field).page)) + 10 +
                      (pos(p.field).index - 1) * (length_of(p.field) + 4)),
        p.lands_on)
        << "key_pos names the entry";
  }
}

TEST_F(KeyChainTest, BestGuessBetweenTwoPagesDependsOnTheStartingSide) {
  // Capacity 3: 10, 20, 30 fill page 1; 40 splits it into [10 20] [30 40].
  std::uint32_t rn = 0;
  for (int v : {10, 20, 30, 40}) ASSERT_EQ(insert(kWide, ++rn, num(kWide, v)), DB_OK);
  // `rn` runs on, so B, D, F and H are the records 5 to 8, and E falls between record 6 on the
  // first page and record 7 on the second.
  for (const char* v : {"B", "D", "F", "H"}) ASSERT_EQ(insert(kText, ++rn, text(kText, v)), DB_OK);
  ASSERT_EQ(chain(kWide).size(), 2u);
  ASSERT_EQ(chain(kText).size(), 2u);
  // The page numbers are read from the chain, because both keys take their pages from the same
  // file.
  const std::uint16_t numeric_pages[] = {header().first_page[key_of(kWide)], chain(kWide)[1].no};
  const std::uint16_t text_pages[] = {header().first_page[key_of(kText)], chain(kText)[1].no};

  struct Case {
    int field;
    Bytes value;
    int start;    // 0 first page, 1 second page
    bool cached;  // start from a cached page rather than from key_pos
    std::uint32_t lands_on;
  } cases[] = {
      {kWide, num(kWide, 25), 0, false, 2},   {kWide, num(kWide, 25), 1, false, 3},
      {kWide, num(kWide, 25), 0, true, 2},    {kWide, num(kWide, 25), 1, true, 3},
      {kText, text(kText, "E"), 0, false, 6}, {kText, text(kText, "E"), 1, false, 7},
      {kText, text(kText, "E"), 0, true, 6},  {kText, text(kText, "E"), 1, true, 7},
  };
  // A value between two pages ends at the edge of the page the search came from: 25 lands on 20
  // from the left but on 30 from the right. The smaller or greater rule of a single page does not
  // reach across the gap.
  for (const Case& c : cases) {
    drop_cache();
    const std::uint16_t page = (c.field == kWide ? numeric_pages : text_pages)[c.start];
    db().cur_field = c.field;
    if (c.cached) {
      // A position of 0 leaves the cached page as the starting point; the other branch leaves the
      // cache empty and gives the position instead.
      db().currency_of(0).key_pos[key_of(c.field)] = {0, 0};
      ASSERT_EQ(under_trap([&] { engine::cache_get(0, c.field, page); }), DB_OK);
    } else {
      db().currency_of(0).key_pos[key_of(c.field)] = {page, 1};
    }
    DbStatus status = -9;
    ASSERT_EQ(find(c.field, c.value, status), DB_OK);
    EXPECT_EQ(status, DB_BEST_GUESS);
    EXPECT_EQ(current(), c.lands_on)
        << "field " << c.field << " from page " << page << (c.cached ? " (cached)" : "");
  }
}

TEST_F(KeyChainTest, FreeingTheFirstPageMovesTheKeyOnAndTheNextAllocationReusesIt) {
  std::uint32_t rn = 0;
  for (int v : {10, 20, 30, 40}) ASSERT_EQ(insert(kWide, ++rn, num(kWide, v)), DB_OK);
  // [10 20] on page 1, [30 40] on page 2.
  ASSERT_EQ(remove_at(kWide, 1, 1), DB_OK);
  // The index is 1 again because the first delete moved 20 down into the place of 10. This delete
  // empties the page, which frees it.
  ASSERT_EQ(remove_at(kWide, 1, 1), DB_OK);
  EXPECT_EQ(header().first_page[key_of(kWide)], 2);
  EXPECT_EQ(header().free_page, 1);
  EXPECT_EQ(engine::cache_lookup(0, kWide, 1), -1) << "a freed page leaves the cache";
  // On disk at once, before any flush.
  const Bytes file = file_bytes(key_name(0));
  // The file has a header of 32 bytes before page 1, so page 1 ends at byte 544.
  ASSERT_GE(file.size(), 32u + 512u);
  EXPECT_EQ(engine::page::count(file.data() + engine::page::start(1)), 0) << "count";
  EXPECT_EQ(engine::page::entry_size(file.data() + engine::page::start(1)), 0) << "entry_size";
  // A free page uses its next field as the link to the following free page; 0 ends the list.
  EXPECT_EQ(engine::page::next(file.data() + engine::page::start(1)), 0) << "end of the free list";
  const auto pages = chain(kWide);
  ASSERT_EQ(pages.size(), 1u);
  // Page 2 is now the first of the chain, so its link back to the freed page must be gone.
  EXPECT_EQ(pages[0].prev, 0);

  // 50 and 60 fill page 2 and 70 splits it: the new page is the freed one.
  for (int v : {50, 60, 70}) ASSERT_EQ(insert(kWide, ++rn, num(kWide, v)), DB_OK);
  // Page 2 held 30 and 40: 50 fills it, 60 splits it into [30 40] and [50 60], and 70 joins the
  // second. The split took page 1 from the free list, which is empty again, and next_page did not
  // move.
  EXPECT_EQ(header().free_page, 0);
  EXPECT_EQ(header().next_page, 3);
  const auto after = chain(kWide);
  ASSERT_EQ(after.size(), 2u);
  // Page 1 now comes after page 2: the links give the order of the keys, not the page numbers.
  EXPECT_EQ(after[1].no, 1);
  EXPECT_EQ(records_of(kWide), (std::vector<std::uint32_t>{3, 4, 5, 6, 7}));
  const int last = db().slot_order[engine::kCacheSlots - 1];
  EXPECT_EQ(engine::cache_slot(last).page_no, 0) << "the slot that read the free page is empty";
}

TEST_F(KeyChainTest, FreeingAMiddlePageRelinksItsNeighbours) {
  std::uint32_t rn = 0;
  // The fourth and the sixth value each split a full page, which gives [10 20], [30 40] and [50
  // 60].
  for (int v : {10, 20, 30, 40, 50, 60}) ASSERT_EQ(insert(kWide, ++rn, num(kWide, v)), DB_OK);
  auto pages = chain(kWide);
  ASSERT_EQ(pages.size(), 3u);
  const std::uint16_t middle = pages[1].no;
  // Entries move down after each delete, so index 1 is right every time; the last round empties
  // the page and frees it. The count comes from the image taken before the loop.
  for (int i = pages[1].count; i > 0; --i) ASSERT_EQ(remove_at(kWide, middle, 1), DB_OK);
  pages = chain(kWide);
  ASSERT_EQ(pages.size(), 2u);  // chain() checks the prev links
  EXPECT_EQ(header().free_page, middle);
  EXPECT_EQ(records_of(kWide), (std::vector<std::uint32_t>{1, 2, 5, 6}));
}

TEST_F(KeyChainTest, EmptyingAKeyFreesItsPageAndKeyCreateTakesItBack) {
  ASSERT_EQ(insert(kNum, 1, num(kNum, 5)), DB_OK);
  ASSERT_EQ(insert(kName, 1, text(kName, "X")), DB_OK);  // page 2
  ASSERT_EQ(remove_at(kNum, 1, 1), DB_OK);
  EXPECT_EQ(header().first_page[key_of(kNum)], 0);
  EXPECT_EQ(header().free_page, 1);
  // The key has no first page, so insert() calls key_create here. It must look at the free list
  // before taking a new number: page 1 comes back and next_page stays at 3.
  ASSERT_EQ(insert(kNum, 2, num(kNum, 6)), DB_OK);
  EXPECT_EQ(header().first_page[key_of(kNum)], 1);
  EXPECT_EQ(header().free_page, 0);
  EXPECT_EQ(header().next_page, 3);
  EXPECT_EQ(records_of(kNum), std::vector<std::uint32_t>{2});
}

TEST_F(KeyChainTest, DeleteInsidePageShiftsEntriesAndClearsTheFullFlag) {
  std::uint32_t rn = 0;
  for (int v : {10, 20, 30}) ASSERT_EQ(insert(kWide, ++rn, num(kWide, v)), DB_OK);
  ASSERT_EQ(read_page(1, kWide).flags, engine::kPageFull);
  // Removing 20 moves 30 into its place. The bytes that 30 held before, from 10 + 2 * 126 = 262
  // on, must be cleared, and the full flag must go or the page would count as full with two
  // entries.
  ASSERT_EQ(remove_at(kWide, 1, 2), DB_OK);
  const PageImage pg = read_page(1, kWide);
  EXPECT_EQ(pg.flags, 0);
  EXPECT_EQ(pg.records, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_TRUE(pg.tail_zero);
}

// The chain operations take the key from the field they are given: with the
// field cursor left on another field (of another length, or of the same
// length and another type) they still lay out, order, find and delete
// entries of their own field, and leave the cursor where it was.
TEST_F(KeyChainTest, OperationsUseTheFieldTheyAreGivenWhereverTheCursorStands) {
  // The pairs differ in length (kWide and kName), in length with the same type (kName and kText,
  // kNum and kWide), and in type with the same length (kNum and kAny).
  struct Case {
    int field;
    int cursor;
  } cases[] = {{kWide, kName}, {kName, kText}, {kNum, kWide}, {kNum, kAny}};
  for (const Case& c : cases) {
    SCOPED_TRACE("field " + std::to_string(c.field) + ", cursor on " + std::to_string(c.cursor));
    ASSERT_EQ(db_close(), DB_OK);
    std::filesystem::remove(host_file(key_name(0)));
    ASSERT_EQ(reopen(), DB_OK);
    ASSERT_EQ(under_trap([] { engine::open_key_file(0); }), DB_OK);
    // Maps the same numbers to letters for the name key: 10 becomes 'A' and 50 becomes 'E', so one
    // expected order serves both kinds of field.
    const auto value = [&](int v) {
      return c.field == kName ? text(kName, std::string(1, char('A' + v / 10 - 1)))
                              : num(c.field, v);
    };
    std::uint32_t rn = 0;
    // The values arrive unsorted, which makes inserts at the front, in the middle and at the end.
    // With kWide they also split pages; in the other keys they fit on one.
    for (int v : {50, 10, 40, 20, 30, 60, 70}) {
      ASSERT_EQ(insert(c.field, ++rn, value(v), c.cursor), DB_OK);
      EXPECT_EQ(db().cur_field, c.cursor);
    }
    EXPECT_EQ(records_of(c.field), (std::vector<std::uint32_t>{2, 4, 5, 3, 1, 6, 7}));
    DbStatus status = -9;
    ASSERT_EQ(find(c.field, value(30), status, c.cursor), DB_OK);
    EXPECT_EQ(status, DB_OK);
    EXPECT_EQ(current(), 5u);
    EXPECT_EQ(db().cur_field, c.cursor);
    // This removes the entry on which find() has just landed, record 5. remove_at() would not do
    // here, since it sets the field cursor to the key's own field.
    ASSERT_EQ(under_trap([&] { engine::key_delete(0, c.field); }), DB_OK);
    EXPECT_EQ(db().cur_field, c.cursor);
    EXPECT_EQ(records_of(c.field), (std::vector<std::uint32_t>{2, 4, 3, 1, 6, 7}));
  }
}

TEST_F(KeyChainTest, UnorderedTypeAppendsAndFindsTheFirstEntry) {
  // The stored values fall from 99 to 30, yet the entries stay in the order of their inserts:
  // without an order for the type, a new entry goes to the end.
  for (std::uint32_t rn = 1; rn <= 70; ++rn)  // capacity 62: two pages
    ASSERT_EQ(insert(kAny, rn, num(kAny, std::int32_t(100 - rn))), DB_OK);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t rn = 1; rn <= 70; ++rn) expected.push_back(rn);
  EXPECT_EQ(records_of(kAny), expected);
  DbStatus status = -9;
  // 12345 was never stored, and the search still reports DB_OK and lands on the first entry.
  ASSERT_EQ(find(kAny, num(kAny, 12345), status), DB_OK);
  EXPECT_EQ(status, DB_OK);
  EXPECT_EQ(current(), 1u);
}

// Damaged pages on disk end the operation with -1.
struct Damage {
  const char* what;
  int offset;  // within page 1
  std::uint16_t value;
};
// GoogleTest finds this by the type of its argument, so it must stay in Damage's namespace; a
// failing case is then shown by its description instead of its raw bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.what; }

class DamagedKeyPage : public testing_support::EngineTest,
                       public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedKeyPage, FiresTheTrap) {
  const tools::DictWriter dict = tools::DictWriter().record("A_KEYS", {{"Num", 0x08, 4, true, 0}});
  ASSERT_EQ(open_db(dict), DB_OK);
  // The 63rd value splits the full page of 62 into 31 and 31 and joins the second part; the seven
  // values after it also go there, which makes 39.
  for (std::int32_t v = 1; v <= 70; ++v) {  // two pages: 31 and 39 entries
    unsigned char data[4];
    engine::put32(data, static_cast<std::uint32_t>(v));
    ASSERT_EQ(db_store("A_KEYS", data), DB_OK);
  }
  // Closing comes before the patch, so that the pages are in the file and no cached copy is
  // written over the damage later.
  ASSERT_EQ(db_close(), DB_OK);
  {
    // Opening for both in and out keeps the file's content; out alone would cut it to nothing.
    std::fstream f(host_file(key_name(0)), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    const Damage& d = GetParam();
    unsigned char raw[2];
    engine::put16(raw, d.value);
    // Page 1 starts behind the 32-byte file header, so its count, at offset 4, is at byte 36.
    f.seekp(32 + d.offset);
    f.write(reinterpret_cast<const char*>(raw), 2);
  }
  ASSERT_EQ(reopen(), DB_OK);
  unsigned char data[4];
  unsigned char value[4];
  // 69 is on the second page, so the search has to get past the damaged first page.
  engine::put32(value, 69);
  EXPECT_EQ(db_fetch_key("A_KEYS", "Num", data, value), DB_IO_ERROR);
  EXPECT_EQ(db_fetch_last("A_KEYS", "Num", data), DB_IO_ERROR);
  // 0 sorts before all stored values and belongs on the damaged page itself. The database is not
  // reopened between the three calls, so a page that failed once must fail again.
  engine::put32(data, 0);
  EXPECT_EQ(db_store("A_KEYS", data), DB_IO_ERROR);
}

// Against a sound page 1, which has 31 entries of 8 bytes, room for 62 and a link to page 2: 63 is
// one more than fits, 12 is the entry size of an 8-byte field, and page 40 does not exist in a
// file of two pages.
INSTANTIATE_TEST_SUITE_P(Pages, DamagedKeyPage,
                         ::testing::Values(Damage{"count beyond capacity", 4, 63},
                                           Damage{"count zero on a chain page", 4, 0},
                                           Damage{"entry size of another field", 6, 12},
                                           Damage{"next beyond the file", 2, 40},
                                           Damage{"next names the page itself", 2, 1},
                                           Damage{"full flag on a page with room", 8, 1}));

TEST_F(KeyChainTest, ChainThatLoopsEndsTheWalkWithMinusOne) {
  std::uint32_t rn = 0;
  for (int v : {10, 20, 30, 40, 50, 60}) ASSERT_EQ(insert(kWide, ++rn, num(kWide, v)), DB_OK);
  auto pages = chain(kWide);
  ASSERT_EQ(pages.size(), 3u);
  // The last page's next points back at the first page.
  db().cur_field = kWide;
  // The link is changed in the cached copy, not in the file, so the page must still be cached; -1
  // would mean that it is not.
  const int s = engine::cache_lookup(0, kWide, pages[2].no);
  ASSERT_GE(s, 0);
  // The last page now leads back to the middle one, and the two follow each other without end.
  engine::page::set_next(engine::cache_page(s), pages[1].no);
  DbStatus status = 0;
  // 99 is greater than all entries, so the search keeps going right and meets no value that would
  // stop it; the walk itself has to notice the circle.
  EXPECT_EQ(find(kWide, num(kWide, 99), status), DB_IO_ERROR);
}

}  // namespace
