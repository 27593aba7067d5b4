// db_key_holds against db_seek_key: the same answer (found or not, empty
// key, refusals) on random keys of many pages, with the cache and every
// currency left as they were; and a run of stores, deletes and scans with
// its look-ups made either way leaves the same files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/key_lookup.h"
#include "tests/support/engine_fixture.h"

namespace {

constexpr unsigned kLength = 20;  // Name 16, Age 2, Note 2

tools::DictWriter dictionary() {
  return tools::DictWriter().record(
      "A_PEOPLE", {{"Name", 0x01, 16, true, 0}, {"Age", 0x82, 2, true, 1}, {"Note", 0x01, 2}});
}

std::string name_of(unsigned i, std::mt19937& rng) {
  std::string n = "P" + std::to_string(i);
  if (rng() % 3 == 0) n[0] = 'p';  // letter case never counts
  return n;
}

std::vector<unsigned char> person(const std::string& name, unsigned age) {
  std::vector<unsigned char> d(kLength, 0);
  std::memcpy(d.data(), name.data(), std::min<std::size_t>(name.size(), 16));
  d[16] = static_cast<unsigned char>(age);
  d[17] = static_cast<unsigned char>(age >> 8);
  return d;
}

std::vector<unsigned char> currencies() {
  std::vector<unsigned char> c(DB_CURRENCY_SIZE);
  EXPECT_EQ(db_get_currency("A_PEOPLE", c.data()), DB_OK);
  return c;
}

class KeyLookupTest : public testing_support::EngineTest {};

TEST_F(KeyLookupTest, AnswersAsTheSeekDoesAndMovesNothing) {
  ASSERT_EQ(open_db(dictionary()), DB_OK);
  unsigned char probe[16] = {'P', '1'};
  EXPECT_EQ(db_key_holds("A_PEOPLE", "Name", probe), DB_NOT_FOUND);  // empty key
  EXPECT_EQ(db_key_holds("NO_SUCH", "Name", probe), DB_BAD_RECORD);
  EXPECT_EQ(db_key_holds("A_PEOPLE", "Nope", probe), DB_BAD_FIELD);
  EXPECT_EQ(db_key_holds("A_PEOPLE", "Note", probe), DB_BAD_KEY);
  std::mt19937 rng(5);
  for (unsigned i = 0; i < 3000; ++i) {
    const unsigned n = rng() % 2000;  // duplicates among them
    const std::vector<unsigned char> d = person(name_of(n * 2, rng), n % 300);
    ASSERT_EQ(db_store("A_PEOPLE", d.data()), DB_OK);
  }
  for (unsigned q = 0; q < 4000; ++q) {
    // Present and absent names (odd numbers were never stored), both keys.
    const bool by_name = q % 4 != 0;
    const unsigned n = rng() % 4100;
    std::vector<unsigned char> d = person(name_of(n, rng), n % 700);
    const unsigned char* value = by_name ? d.data() : d.data() + 16;
    const char* field = by_name ? "Name" : "Age";
    const std::vector<unsigned char> cache_before = testing_support::cache_state();
    const std::vector<unsigned char> currency_before = currencies();
    const DbStatus holds = db_key_holds("A_PEOPLE", field, value);
    EXPECT_TRUE(testing_support::cache_state() == cache_before) << "look-up " << q;
    EXPECT_TRUE(currencies() == currency_before) << "look-up " << q;
    EXPECT_EQ(holds, db_seek_key("A_PEOPLE", field, value)) << "look-up " << q;
  }
  ASSERT_EQ(db_close(), DB_OK);
  EXPECT_EQ(db_key_holds("A_PEOPLE", "Name", probe), DB_BAD_CALL);
}

// Stores, deletes of found records and whole scans, with a look-up before
// each: made by db_key_holds or by db_seek_key, the files end the same.
TEST_F(KeyLookupTest, FilesDoNotDependOnWhichLookUpWasMade) {
  auto run = [&](bool holds, unsigned seed) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    EXPECT_EQ(open_db(dictionary(), DB_SHARE_DENY_READ_WRITE), DB_OK);
    std::mt19937 rng(seed);
    std::vector<std::vector<unsigned char>> answers;
    for (unsigned i = 0; i < 2500; ++i) {
      const unsigned n = rng() % 800;
      std::vector<unsigned char> d = person(name_of(n, rng), n % 90);
      const DbStatus found = holds ? db_key_holds("A_PEOPLE", "Name", d.data())
                                   : db_seek_key("A_PEOPLE", "Name", d.data());
      const unsigned what = rng() % 10;
      if (found == DB_OK && what < 3) {
        unsigned char got[kLength];
        EXPECT_EQ(db_fetch_key("A_PEOPLE", "Name", got, d.data()), DB_OK);
        EXPECT_EQ(db_delete("A_PEOPLE"), DB_OK);
      } else if (what == 9) {
        std::vector<unsigned char> all;
        unsigned char got[kLength];
        for (DbStatus st = db_fetch_first("A_PEOPLE", "Age", got); st == DB_OK;
             st = db_fetch_next("A_PEOPLE", "Age", got))
          all.insert(all.end(), got, got + kLength);
        answers.push_back(all);
      } else {
        EXPECT_EQ(db_store("A_PEOPLE", d.data()), DB_OK);
      }
      answers.push_back({static_cast<unsigned char>(found)});
    }
    EXPECT_EQ(db_close(), DB_OK);
    answers.push_back(file_bytes(data_name(0)));
    answers.push_back(file_bytes(key_name(0)));
    return answers;
  };
  for (unsigned seed = 1; seed <= 3; ++seed)
    EXPECT_TRUE(run(true, seed) == run(false, seed)) << "seed " << seed;
}

}  // namespace
