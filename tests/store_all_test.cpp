// db_store_all against the literal stores: the same records stored one by
// one with db_store and at once, from the same empty table, must leave the
// same data and key file bytes and the same currency, whatever the order,
// the duplicates, the letter case and the bytes after a name's NUL; and its
// refusals leave the table as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/maintenance.h"
#include "tests/support/engine_fixture.h"

namespace {

// A_USERS as the program lays it (a 31-byte name key, level, date,
// position) and A_TWO with a second, numeric key.
constexpr unsigned kUsersLength = 39;
constexpr unsigned kTwoLength = 14;

tools::DictWriter dictionary() {
  return tools::DictWriter()
      .record("A_TWO", {{"Name", 0x01, 8, true, 0}, {"Age", 0x82, 2, true, 1}, {"Note", 0x01, 4}})
      .record("A_USERS", {{"Name", 0x01, 31, true, 0},
                          {"Level", 0x82, 2},
                          {"LevelDate", 0x84, 4},
                          {"UsersRec", 0x82, 2}});
}

struct Outcome {
  std::vector<unsigned char> data, key, currency;
};

class StoreAllTest : public testing_support::EngineTest {
 protected:
  // Stores the records (each `length` bytes) of record type `t` named
  // `record` into its emptied table, one by one or at once, and gives the
  // files and the currency it leaves.
  Outcome run(int t, const char* record, const std::vector<unsigned char>& records, unsigned length,
              bool at_once) {
    std::filesystem::remove(host_file(data_name(t)));
    std::filesystem::remove(host_file(key_name(t)));
    EXPECT_EQ(open_db(dictionary(), DB_SHARE_DENY_READ_WRITE), DB_OK);
    EXPECT_EQ(db_empty_table(record), DB_OK);
    const std::size_t count = records.size() / length;
    if (at_once) {
      std::vector<unsigned char> work(db_store_all_work_size(record, count));
      EXPECT_EQ(db_store_all(record, records.data(), length, count, work.data(), work.size()),
                DB_OK);
    } else {
      std::vector<unsigned char> one(length);
      for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(one.data(), records.data() + i * length, length);
        EXPECT_EQ(db_store(record, one.data()), DB_OK);
      }
    }
    Outcome o;
    o.currency.resize(DB_CURRENCY_SIZE);
    EXPECT_EQ(db_get_currency(record, o.currency.data()), DB_OK);
    EXPECT_EQ(db_flush(), DB_OK);
    EXPECT_EQ(db_close(), DB_OK);
    o.data = file_bytes(data_name(t));
    o.key = file_bytes(key_name(t));
    return o;
  }

  // The same onto a data file that holds `kept` of `before` records (the
  // others deleted, their slots on the free chain) beside a key file that
  // was lost, so that the keys start empty: the slots go where db_store
  // puts them, the keys name their record numbers.
  Outcome run_onto(const std::vector<unsigned char>& before, unsigned every, bool at_once,
                   const std::vector<unsigned char>& records, unsigned length) {
    std::filesystem::remove(host_file(data_name(1)));
    std::filesystem::remove(host_file(key_name(1)));
    EXPECT_EQ(open_db(dictionary(), DB_SHARE_DENY_READ_WRITE), DB_OK);
    EXPECT_EQ(db_empty_table("A_USERS"), DB_OK);
    for (std::size_t i = 0; i < before.size() / length; ++i) {
      EXPECT_EQ(db_store("A_USERS", before.data() + i * length), DB_OK);
      if (every != 0 && i % every == 0) {
        EXPECT_EQ(db_delete("A_USERS"), DB_OK);
      }
    }
    EXPECT_EQ(db_flush(), DB_OK);
    EXPECT_EQ(db_close(), DB_OK);
    std::filesystem::remove(host_file(key_name(1)));
    EXPECT_EQ(reopen(DB_SHARE_DENY_READ_WRITE), DB_OK);
    const std::size_t count = records.size() / length;
    if (at_once) {
      std::vector<unsigned char> work(db_store_all_work_size("A_USERS", count));
      EXPECT_EQ(db_store_all("A_USERS", records.data(), length, count, work.data(), work.size()),
                DB_OK);
    } else {
      for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(db_store("A_USERS", records.data() + i * length), DB_OK);
    }
    Outcome o;
    o.currency.resize(DB_CURRENCY_SIZE);
    EXPECT_EQ(db_get_currency("A_USERS", o.currency.data()), DB_OK);
    EXPECT_EQ(db_flush(), DB_OK);
    EXPECT_EQ(db_close(), DB_OK);
    o.data = file_bytes(data_name(1));
    o.key = file_bytes(key_name(1));
    return o;
  }

  void expect_same(int t, const char* record, const std::vector<unsigned char>& records,
                   unsigned length, const std::string& what) {
    const Outcome literal = run(t, record, records, length, false);
    const Outcome at_once = run(t, record, records, length, true);
    EXPECT_FALSE(literal.key.empty()) << what;
    EXPECT_TRUE(literal.data == at_once.data) << what << ": data file";
    EXPECT_TRUE(literal.key == at_once.key) << what << ": key file";
    EXPECT_TRUE(literal.currency == at_once.currency) << what << ": currency";
  }
};

// A users record: the name as the program forms it (a NUL, then blanks),
// or with other bytes after the NUL.
void put_user(std::vector<unsigned char>& out, const std::string& name, unsigned position,
              bool junk_after_nul, std::mt19937& rng) {
  unsigned char r[kUsersLength];
  std::memset(r, ' ', 31);
  r[30] = 0;
  std::memcpy(r, name.data(), std::min<std::size_t>(name.size(), 25));
  r[std::min<std::size_t>(name.size(), 25)] = 0;
  if (junk_after_nul)
    for (std::size_t i = name.size() + 1; i < 31; ++i) r[i] = static_cast<unsigned char>(rng());
  r[31] = static_cast<unsigned char>(rng() % 100);
  r[32] = 0;
  for (int i = 0; i < 4; ++i) r[33 + i] = static_cast<unsigned char>(rng());
  r[37] = static_cast<unsigned char>(position);
  r[38] = static_cast<unsigned char>(position >> 8);
  out.insert(out.end(), r, r + kUsersLength);
}

enum class Order { Random, Ascending, Descending, Runs };

std::vector<unsigned char> users_board(unsigned count, unsigned distinct, Order order,
                                       unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> names;
  for (unsigned i = 0; i < count; ++i) {
    std::string n = "USER " + std::to_string(rng() % distinct);
    // Letter case never matters to the key: some names in lower case.
    if (rng() % 4 == 0)
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(n);
  }
  const auto by_key = [](auto& a, auto& b) {
    std::string x = a, y = b;
    for (char& c : x) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : y) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return x < y;
  };
  if (order == Order::Ascending || order == Order::Descending)
    std::sort(names.begin(), names.end(), by_key);
  // Runs: ascending in stretches of up to 60 names, as files appended in
  // sorted batches are.
  if (order == Order::Runs)
    for (std::size_t from = 0; from < names.size(); from += 1 + rng() % 60)
      std::sort(names.begin() + static_cast<long>(from),
                names.begin() + static_cast<long>(std::min(names.size(), from + 60)), by_key);
  if (order == Order::Descending) std::reverse(names.begin(), names.end());
  std::vector<unsigned char> out;
  for (unsigned i = 0; i < count; ++i) put_user(out, names[i], i + 1, rng() % 5 == 0, rng);
  return out;
}

// Sizes around the page capacity of the name key (14 entries) and its
// splits, small and large boards, few and many duplicates.
TEST_F(StoreAllTest, UsersTablesAreTheLiteralStoresByteForByte) {
  struct Case {
    unsigned count, distinct;
    Order order;
  };
  const Case cases[] = {
      {1, 1, Order::Random},
      {2, 1, Order::Random},
      {13, 100, Order::Random},
      {14, 100, Order::Random},
      {15, 100, Order::Random},
      {28, 5, Order::Random},
      {29, 1000, Order::Ascending},
      {29, 1000, Order::Descending},
      {99, 3, Order::Random},
      {200, 1000, Order::Ascending},
      {200, 1000, Order::Descending},
      {500, 40, Order::Random},
      {3000, 100000, Order::Random},
      {3000, 300, Order::Random},
      {6000, 6000, Order::Random},
      // Each insert near the last one: the page it went to is tried first.
      {3000, 100000, Order::Ascending},
      {3000, 100000, Order::Descending},
      {6000, 300, Order::Ascending},
      {4000, 100000, Order::Runs},
      {4000, 200, Order::Runs},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round, ++seed) {
      const std::string what =
          "count " + std::to_string(c.count) + ", distinct " + std::to_string(c.distinct) +
          ", order " + std::to_string(static_cast<int>(c.order)) + ", seed " + std::to_string(seed);
      expect_same(1, "A_USERS", users_board(c.count, c.distinct, c.order, seed), kUsersLength,
                  what);
    }
  }
}

// Two keys share the key file: their pages interleave in the order their
// splits come, and each key's position ends on the last record's entry.
TEST_F(StoreAllTest, TwoKeysInOneFileAreTheLiteralStoresByteForByte) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    const unsigned count = 50 + seed * 300;
    std::vector<unsigned char> records;
    for (unsigned i = 0; i < count; ++i) {
      unsigned char r[kTwoLength] = {};
      const std::string name = "N" + std::to_string(rng() % (seed * 40));
      std::memcpy(r, name.data(), std::min<std::size_t>(name.size(), 8));
      const unsigned age = rng() % (seed == 1 ? 3 : 500);
      r[8] = static_cast<unsigned char>(age);
      r[9] = static_cast<unsigned char>(age >> 8);
      records.insert(records.end(), r, r + kTwoLength);
    }
    expect_same(0, "A_TWO", records, kTwoLength, "seed " + std::to_string(seed));
  }
}

// A data file with records already: the slots follow them at once where
// the file has grown by the slot rule alone (any number of slots into its
// last growth block), and reuse the freed slots one by one where some were
// deleted; the keys hold the record numbers either gives.
TEST_F(StoreAllTest, SlotsAfterRecordsAlreadyStoredAreTheLiteralStores) {
  struct Case {
    unsigned before, every, count;
  };
  const Case cases[] = {
      {1, 0, 1},  {1, 0, 300}, {46, 0, 2},   {52, 0, 1},   {53, 0, 40},    {700, 0, 2000},
      {40, 3, 5}, {40, 3, 14}, {40, 3, 300}, {500, 7, 60}, {500, 1, 3000},
  };
  unsigned seed = 100;
  for (const Case& c : cases) {
    ++seed;
    const std::string what = "before " + std::to_string(c.before) + ", deleting every " +
                             std::to_string(c.every) + ", count " + std::to_string(c.count);
    const std::vector<unsigned char> before = users_board(c.before, 50, Order::Random, seed);
    const std::vector<unsigned char> records = users_board(c.count, 400, Order::Random, seed + 50);
    const Outcome literal = run_onto(before, c.every, false, records, kUsersLength);
    const Outcome at_once = run_onto(before, c.every, true, records, kUsersLength);
    EXPECT_FALSE(literal.data.empty()) << what;
    EXPECT_TRUE(literal.data == at_once.data) << what << ": data file";
    EXPECT_TRUE(literal.key == at_once.key) << what << ": key file";
    EXPECT_TRUE(literal.currency == at_once.currency) << what << ": currency";
  }
}

TEST_F(StoreAllTest, RefusalsStoreNothing) {
  std::mt19937 rng(7);
  std::vector<unsigned char> records;
  for (unsigned i = 0; i < 40; ++i) put_user(records, "U" + std::to_string(i), i + 1, false, rng);
  std::vector<unsigned char> work(1 << 16);
  EXPECT_EQ(db_store_all("A_USERS", records.data(), kUsersLength, 40, work.data(), work.size()),
            DB_BAD_CALL);  // closed
  ASSERT_EQ(open_db(dictionary(), DB_SHARE_DENY_READ_WRITE), DB_OK);
  ASSERT_EQ(db_empty_table("A_USERS"), DB_OK);
  const std::size_t need = db_store_all_work_size("A_USERS", 40);
  ASSERT_GT(need, 0u);
  EXPECT_EQ(db_store_all_work_size("NO_SUCH", 40), 0u);
  EXPECT_EQ(db_store_all("NO_SUCH", records.data(), kUsersLength, 40, work.data(), need),
            DB_BAD_RECORD);
  EXPECT_EQ(db_store_all("A_USERS", records.data(), kUsersLength, 40, work.data(), need - 1),
            DB_BAD_CALL);
  EXPECT_EQ(db_store_all("A_USERS", records.data(), kUsersLength - 1, 40, work.data(), need),
            DB_BAD_CALL);
  unsigned char d[kUsersLength];
  EXPECT_EQ(db_fetch_first("A_USERS", "Name", d), DB_NOT_FOUND);
  // A table that holds a record already is stored into one by one.
  ASSERT_EQ(db_store("A_USERS", records.data()), DB_OK);
  EXPECT_EQ(db_store_all("A_USERS", records.data(), kUsersLength, 40, work.data(), need),
            DB_BAD_CALL);
  unsigned n = 0;
  for (DbStatus st = db_fetch_first("A_USERS", "Name", d); st == DB_OK;
       st = db_fetch_next("A_USERS", "Name", d))
    ++n;
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(db_store_all("A_USERS", records.data(), kUsersLength, 0, nullptr, 0), DB_OK);
  ASSERT_EQ(db_close(), DB_OK);
}

}  // namespace
