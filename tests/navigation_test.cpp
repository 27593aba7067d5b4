// Currency and key navigation through the public calls: walks in key
// order, the order of the statuses, best guess, independent key positions,
// currency save and restore, and stepping from positions that name no entry.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/engine_state.h"
#include "engine/layout.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/people_records.h"

namespace {

using namespace testing_support::people;

// Gives each test a database with one empty record type that has two keys, key 0 on Name and key 1
// on Age. Records go in through store_all and are told apart by their Note, so a test checks an
// order by comparing lists of notes. The currency helpers read and forge the 36-byte block that
// the engine keeps for the type, which lets a test put a key on a position that no walk would
// reach.
class NavigationTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A fatal failure here keeps the test body from running, so a test can rely on the database
    // being open.
    ASSERT_EQ(open_db(tools::DictWriter().record(kRec, fields())), DB_OK);
  }

  // Stores people whose Note is their storing number "1", "2", ...
  void store_all(const std::vector<std::pair<std::string, std::uint16_t>>& people) {
    // A failed store returns from this helper only; the test that called it goes on with fewer
    // records.
    for (const auto& [name, age] : people) {
      ++stored_;
      ASSERT_EQ(db_store(kRec, person(name, age, std::to_string(stored_)).data()), DB_OK);
    }
  }

  // Notes in the order of a whole walk of one key.
  std::vector<std::string> walk(const char* field, bool forward) {
    // A walk steps until the status is no longer DB_OK and then demands the status for the end of
    // the key. An empty key therefore fails the check, since its first fetch gives DB_NOT_FOUND.
    // The walk moves the currency and leaves the last record it reached as the current one.
    std::vector<std::string> notes;
    Bytes d(1024, 0);
    DbStatus st =
        forward ? db_fetch_first(kRec, field, d.data()) : db_fetch_last(kRec, field, d.data());
    // The limit stops a walk that goes round in a circle; the status is then still DB_OK and fails
    // the check below.
    while (st == DB_OK && notes.size() < 10000) {
      notes.push_back(note_of(d));
      st = forward ? db_fetch_next(kRec, field, d.data()) : db_fetch_prev(kRec, field, d.data());
    }
    EXPECT_EQ(st, forward ? DB_NO_NEXT : DB_NO_PREV);
    return notes;
  }

  std::array<unsigned char, 36> currency() {
    std::array<unsigned char, 36> c{};
    // A function that returns a value cannot use ASSERT, so a failure is noted and the zeroed
    // block is returned.
    EXPECT_EQ(db_get_currency(kRec, c.data()), DB_OK);
    return c;
  }
  // Starts from the present currency and changes one key's four bytes, page then index, and the
  // current record. The other key keeps its position. The engine is expected to accept the block
  // even when the page or the index names no entry; only the later step finds that out.
  void set_position(int key, std::uint16_t page, std::uint16_t index, std::uint32_t current) {
    std::array<unsigned char, 36> c = currency();
    engine::put16(c.data() + 4 * key, page);
    engine::put16(c.data() + 4 * key + 2, index);
    engine::currency::set_current(c.data(), current);
    ASSERT_EQ(db_set_currency(kRec, c.data()), DB_OK);
  }

  // Runs on over several store_all calls in one test, so that notes stay unique. Each test has its
  // own fixture object and starts again at 0.
  int stored_ = 0;
};

// Names compare without regard to case: the two spellings of Adams (2, 6) come first, then baker
// (4), then the three of Miller (1, 3, 5). Age 30 is held by 2, 3 and 6, which come in that order.
// A backward walk is the exact reverse, so equal values then come last stored first.
TEST_F(NavigationTest, WalksGiveEveryRecordOnceInKeyOrderEqualValuesAsStored) {
  store_all({{"miller", 40},
             {"Adams", 30},
             {"MILLER", 30},
             {"baker", 50},
             {"Miller", 20},
             {"adams", 30}});
  const std::vector<std::string> by_name = {"2", "6", "4", "1", "3", "5"};
  const std::vector<std::string> by_age = {"5", "2", "3", "6", "1", "4"};
  EXPECT_EQ(walk("Name", true), by_name);
  EXPECT_EQ(walk("Age", true), by_age);
  EXPECT_EQ(walk("Name", false), std::vector<std::string>(by_name.rbegin(), by_name.rend()));
  EXPECT_EQ(walk("Age", false), std::vector<std::string>(by_age.rbegin(), by_age.rend()));
}

TEST_F(NavigationTest, WalksCrossManyPages) {
  // 200 ages over 3 pages of the 2-byte key (capacity 83), 200 names over 15.
  std::vector<std::pair<std::string, std::uint16_t>> people;
  // 37 and 200 have no common factor, so i * 37 % 200 takes each value from 0 to 199 once, in a
  // scattered order. The inserts thus fall all over the key and not just at its end.
  for (int i = 0; i < 200; ++i) {
    const int v = (i * 37) % 200;
    people.push_back({"N" + std::to_string(1000 + v), static_cast<std::uint16_t>(v)});
  }
  store_all(people);
  const auto forward = walk("Age", true);
  ASSERT_EQ(forward.size(), 200u);
  // A note is i + 1, so the age can be worked out from it. The walk should begin with note 1 (age
  // 0) and note 174, as 173 * 37 = 6401 leaves 1. The strict comparison also rules out a record
  // given twice.
  for (std::size_t i = 1; i < forward.size(); ++i) {
    const int a = (std::stoi(forward[i - 1]) - 1) * 37 % 200;
    const int b = (std::stoi(forward[i]) - 1) * 37 % 200;
    EXPECT_LT(a, b);
  }
  EXPECT_EQ(walk("Name", false).size(), 200u);
}

// The table runs on an empty database, where several reasons to fail hold at once, and so shows
// which status wins. A step on an empty key has no current record either, yet gives DB_NOT_FOUND.
// Names must match in full and in case: "Nam" and "a_people" are both unknown.
TEST_F(NavigationTest, StatusesComeInTheirOrder) {
  Bytes buffer(1024, 0);
  const Bytes value = name_value("X");
  struct Case {
    const char* what;
    DbStatus status;
    DbStatus (*call)(Bytes&, const Bytes&);
  } cases[] = {
      {"unknown record", DB_BAD_RECORD,
       [](Bytes& d, const Bytes&) { return db_fetch_first("A_PEOPLEX", "Name", d.data()); }},
      {"unknown field", DB_BAD_FIELD,
       [](Bytes& d, const Bytes&) { return db_fetch_first(kRec, "Nam", d.data()); }},
      {"field not keyed", DB_BAD_KEY,
       [](Bytes&, const Bytes&) { return db_seek_first(kRec, "Note"); }},
      {"empty key, first", DB_NOT_FOUND,
       [](Bytes&, const Bytes&) { return db_seek_first(kRec, "Name"); }},
      {"empty key, last", DB_NOT_FOUND,
       [](Bytes& d, const Bytes&) { return db_fetch_last(kRec, "Age", d.data()); }},
      {"empty key before currency", DB_NOT_FOUND,
       [](Bytes&, const Bytes&) { return db_seek_next(kRec, "Name"); }},
      {"empty key, prev", DB_NOT_FOUND,
       [](Bytes& d, const Bytes&) { return db_fetch_prev(kRec, "Name", d.data()); }},
      {"empty key, by value", DB_NOT_FOUND,
       [](Bytes& d, const Bytes& v) { return db_fetch_key(kRec, "Name", d.data(), v.data()); }},
      {"no current record", DB_NO_CURRENCY,
       [](Bytes& d, const Bytes&) { return db_fetch_current(kRec, d.data()); }},
      {"currency: unknown record", DB_BAD_RECORD,
       [](Bytes& d, const Bytes&) { return db_get_currency("a_people", d.data()); }},
  };
  for (const Case& c : cases) {
    // Filled anew for each case, so that a write by one call cannot hide behind an earlier one.
    std::fill(buffer.begin(), buffer.end(), 0xAB);
    EXPECT_EQ(c.call(buffer, value), c.status) << c.what;
    EXPECT_EQ(buffer[0], 0xAB) << c.what << ": buffer untouched";
  }
  // The empty key's file was created; the data file was not touched.
  EXPECT_EQ(file_size(key_name(0)), 32);
  EXPECT_EQ(file_size(data_name(0)), -1);
}

// Closing and reopening loses the currency while the entries stay in the key files. The same calls
// that give DB_NOT_FOUND on an empty key must now give DB_NO_CURRENCY.
TEST_F(NavigationTest, SteppingNeedsACurrentRecordOnceTheKeyHoldsEntries) {
  store_all({{"A", 1}, {"B", 2}});
  ASSERT_EQ(db_close(), DB_OK);
  ASSERT_EQ(reopen(), DB_OK);
  EXPECT_EQ(db_seek_next(kRec, "Name"), DB_NO_CURRENCY);
  EXPECT_EQ(db_seek_prev(kRec, "Age"), DB_NO_CURRENCY);
}

TEST_F(NavigationTest, EndsOfTheKeyKeepThePosition) {
  store_all({{"A", 1}, {"B", 2}, {"C", 3}});
  Bytes d(1024, 0);
  ASSERT_EQ(db_seek_last(kRec, "Name"), DB_OK);
  EXPECT_EQ(db_seek_next(kRec, "Name"), DB_NO_NEXT);
  // Taken after the first failed step, so the comparison covers the second one. That the first
  // left the position on C is shown by the fetch of the previous record, which gives B.
  const auto at_end = currency();
  EXPECT_EQ(db_seek_next(kRec, "Name"), DB_NO_NEXT);
  EXPECT_EQ(currency(), at_end);
  ASSERT_EQ(db_fetch_prev(kRec, "Name", d.data()), DB_OK);
  EXPECT_EQ(note_of(d), "2");
  ASSERT_EQ(db_seek_first(kRec, "Name"), DB_OK);
  // A is still the current record after this failure, as the fetch that follows shows.
  EXPECT_EQ(db_fetch_prev(kRec, "Name", d.data()), DB_NO_PREV);
  ASSERT_EQ(db_fetch_current(kRec, d.data()), DB_OK);
  EXPECT_EQ(note_of(d), "1");
}

// The two keys guess in opposite directions. "B" lies between ADAMS and BAKER and lands on BAKER,
// the greater one; 25 lies between 20 and 30 and lands on 20, the smaller one. The caller must
// fetch the current record to get the data, since the guess itself copies none.
TEST_F(NavigationTest, FetchKeyBestGuessLeavesTheBufferAndMovesTheCurrency) {
  store_all({{"ADAMS", 10}, {"BAKER", 20}, {"CLARK", 30}});
  Bytes d(1024, 0x5A);
  EXPECT_EQ(db_fetch_key(kRec, "Name", d.data(), name_value("B").data()), DB_BEST_GUESS);
  EXPECT_EQ(d, Bytes(1024, 0x5A));
  ASSERT_EQ(db_fetch_current(kRec, d.data()), DB_OK);
  EXPECT_EQ(note_of(d), "2");  // BAKER: the next greater name
  EXPECT_EQ(db_seek_key(kRec, "Age", age_value(25).data()), DB_BEST_GUESS);
  ASSERT_EQ(db_fetch_current(kRec, d.data()), DB_OK);
  EXPECT_EQ(note_of(d), "2");  // 20: the next smaller age
  // An exact match apart from case counts as found, so this gives DB_OK and fills the buffer.
  ASSERT_EQ(db_fetch_key(kRec, "Name", d.data(), name_value("clark").data()), DB_OK);
  EXPECT_EQ(note_of(d), "3");
  // Exactly data_length bytes are copied.
  EXPECT_EQ(d[kDataLength], 0x5A);
}

TEST_F(NavigationTest, EachKeyStepsFromItsOwnPosition) {
  store_all({{"A", 30}, {"B", 20}, {"C", 10}});
  Bytes d(1024, 0);
  ASSERT_EQ(db_fetch_first(kRec, "Age", d.data()), DB_OK);   // C
  ASSERT_EQ(db_fetch_first(kRec, "Name", d.data()), DB_OK);  // A
  // From A, whose age of 30 is the highest, this step would end with DB_NO_NEXT. From C (10) it
  // reaches B (20).
  ASSERT_EQ(db_fetch_next(kRec, "Age", d.data()), DB_OK);
  EXPECT_EQ(note_of(d), "2") << "the Age key goes on from C, not from A";
  ASSERT_EQ(db_fetch_next(kRec, "Name", d.data()), DB_OK);
  EXPECT_EQ(note_of(d), "2");
}

TEST_F(NavigationTest, CurrencyRoundTripRestoresRecordAndPositions) {
  store_all({{"A", 30}, {"B", 20}, {"C", 10}, {"D", 40}});
  Bytes d(1024, 0);
  ASSERT_EQ(db_fetch_first(kRec, "Name", d.data()), DB_OK);
  ASSERT_EQ(db_fetch_next(kRec, "Name", d.data()), DB_OK);  // B
  ASSERT_EQ(db_fetch_last(kRec, "Age", d.data()), DB_OK);   // D, current
  // The Name key stays on B while D is the current record: a fetch by one key moves the current
  // record and that key's position, and leaves the other key where it was.
  const auto saved = currency();
  // The layout: key 0 on page 1 entry 2, key 1 on page 2 entry 4, current 4.
  EXPECT_EQ(engine::get16(saved.data() + 0), 1);
  EXPECT_EQ(engine::get16(saved.data() + 2), 2);
  EXPECT_EQ(engine::get16(saved.data() + 4), 2);
  EXPECT_EQ(engine::get16(saved.data() + 6), 4);
  EXPECT_EQ(engine::currency::current(saved.data()), 4u);

  ASSERT_EQ(db_fetch_first(kRec, "Age", d.data()), DB_OK);
  ASSERT_EQ(db_fetch_last(kRec, "Name", d.data()), DB_OK);
  // Makes sure that the two fetches moved something; otherwise the restore below would prove
  // nothing.
  ASSERT_NE(currency(), saved);
  ASSERT_EQ(db_set_currency(kRec, saved.data()), DB_OK);
  EXPECT_EQ(currency(), saved);
  ASSERT_EQ(db_fetch_current(kRec, d.data()), DB_OK);
  EXPECT_EQ(note_of(d), "4");
  // Steps from the restored entry 2, B, to C, although D is current. The Age step after it goes
  // from D (40) to A (30), unaffected by C having become current.
  ASSERT_EQ(db_fetch_next(kRec, "Name", d.data()), DB_OK);
  EXPECT_EQ(note_of(d), "3");
  ASSERT_EQ(db_fetch_prev(kRec, "Age", d.data()), DB_OK);
  EXPECT_EQ(note_of(d), "1");
  EXPECT_EQ(db_set_currency("B_NONE", saved.data()), DB_BAD_RECORD);
}

TEST_F(NavigationTest, FetchCurrentIgnoresItsSecondArgumentAndOpensNoKeyFile) {
  store_all({{"A", 1}});
  const auto saved = currency();
  ASSERT_EQ(db_close(), DB_OK);
  ASSERT_EQ(reopen(), DB_OK);
  ASSERT_EQ(db_set_currency(kRec, saved.data()), DB_OK);
  // Set to zero after the reopen and the restore, so that only file calls made by the fetch are
  // counted.
  dos::fault::reset();
  Bytes d(1024, 0);
  // Goes through db_call because db_fetch_current has no parameter for a field. An unknown field
  // name must not lead to DB_BAD_FIELD here.
  EXPECT_EQ(db_call(OP_FETCH_CURRENT, kRec, "no such field", d.data()), DB_OK);
  EXPECT_EQ(note_of(d), "1");
  EXPECT_EQ(dos::fault::calls(dos::fault::Op::Open), 1) << "the data file only";
}

// Positions that name no entry: never positioned, index 0 or beyond the
// page, a page that is now free.  Stepping gives 7 and changes nothing.
TEST_F(NavigationTest, SteppingFromAPositionThatNamesNoEntryGivesNoCurrency) {
  std::vector<std::pair<std::string, std::uint16_t>> people;
  for (int i = 0; i < 40; ++i) people.push_back({"P" + std::to_string(100 + i), 1});
  store_all(people);  // names on pages 1 to 3 and more (capacity 20, split 10/11)
  Bytes d(1024, 0);
  ASSERT_EQ(db_fetch_first(kRec, "Name", d.data()), DB_OK);
  const auto first = currency();
  const std::uint16_t page = engine::get16(first.data());

  // Empty the first name page by deleting its records from the front, then
  // go back to a saved position on it.
  struct Case {
    const char* what;
    std::uint16_t page, index;
  } cases[] = {
      {"never positioned", 0, 0}, {"index 0", page, 0}, {"index beyond the count", page, 500}};
  for (const Case& c : cases) {
    // Record 1 exists and is current, so DB_NO_CURRENCY can only come from the key position.
    set_position(0, c.page, c.index, 1);
    const auto before = currency();
    EXPECT_EQ(db_seek_next(kRec, "Name"), DB_NO_CURRENCY) << c.what;
    EXPECT_EQ(db_fetch_prev(kRec, "Name", d.data()), DB_NO_CURRENCY) << c.what;
    EXPECT_EQ(currency(), before) << c.what;
  }

  const auto saved = currency();
  ASSERT_EQ(db_seek_first(kRec, "Name"), DB_OK);
  // Each round deletes the first name and seeks the new first. The loop ends once the first entry
  // lies on another page, that is, when the saved page has been emptied. Should the key run empty
  // instead, the seek fails and ends the test.
  for (;;) {
    const auto c = currency();
    if (engine::get16(c.data()) != page) break;
    ASSERT_EQ(db_delete(kRec), DB_OK);
    ASSERT_EQ(db_seek_first(kRec, "Name"), DB_OK);
  }
  // Index 1 would name an entry if the page were still in use, so the refusal must come from the
  // page being free. The block is accepted although record 1 has been deleted.
  std::array<unsigned char, 36> stale = saved;
  engine::put16(stale.data(), page);
  engine::put16(stale.data() + 2, 1);
  engine::currency::set_current(stale.data(), 1);
  ASSERT_EQ(db_set_currency(kRec, stale.data()), DB_OK);
  EXPECT_EQ(db_seek_next(kRec, "Name"), DB_NO_CURRENCY) << "freed page";
  EXPECT_EQ(currency(), stale);
  // The walk still sees every remaining record.
  EXPECT_EQ(walk("Name", true).size(), walk("Age", true).size());
}

// A page number past the end of the key file is not taken for a lost position: the step tries to
// read the page and gives DB_IO_ERROR. A walk starts from the first entry and does not use the bad
// position, so it works at once.
TEST_F(NavigationTest, StalePageBeyondTheKeyFileFailsTheRead) {
  store_all({{"A", 1}, {"B", 2}});
  set_position(0, 999, 1, 1);
  EXPECT_EQ(db_seek_next(kRec, "Name"), DB_IO_ERROR);
  // The engine goes on working.
  EXPECT_EQ(walk("Name", true), (std::vector<std::string>{"1", "2"}));
}

TEST_F(NavigationTest, ReadFailureOfTheSlotGivesMinusOne) {
  store_all({{"A", 1}});
  ASSERT_EQ(db_close(), DB_OK);  // nothing held: the slot is read from the file
  ASSERT_EQ(reopen(), DB_OK);
  Bytes d(1024, 0);
  // A seek sets the currency without reading the record. With a fetch here the slot might already
  // be held in memory, and the armed read failure would not meet it.
  ASSERT_EQ(db_seek_first(kRec, "Name"), DB_OK);
  dos::fault::arm(dos::fault::Op::Read, 1);
  EXPECT_EQ(db_fetch_current(kRec, d.data()), DB_IO_ERROR);
  // The failure strikes once, and the failed fetch neither lost the currency nor kept a bad slot.
  EXPECT_EQ(db_fetch_current(kRec, d.data()), DB_OK);
}

}  // namespace
