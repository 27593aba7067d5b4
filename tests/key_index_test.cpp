// The engine with its key index against the engine walking every chain
// page by page: seeded random scripts of stores, modifies, deletes, key
// searches that find, miss and land on best guesses, steps, currencies
// restored from earlier (stale) ones, flushes and reopens, over keys of
// text and integer types and keys whose values are all equal, on chains
// long enough that walks pass many more pages than the cache holds.  After
// every call both must give the same status, the same fetched data, the
// same currency, the same sixteen cache slots (page images, owners, dirty
// bits) and the same recency order; at the end the same file bytes.  Also
// the same on key files damaged before the script runs, and after a
// transaction that grew the chains is rolled back.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/engine_state.h"
#include "engine/key_index.h"
#include "engine/layout.h"
#include "engine/page_cache.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/engine_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// One answer of the trace: everything a caller or a later call can see.
struct Step {
  int status = 0;
  Bytes data, currency, cache;
  bool operator==(const Step&) const = default;
};

using testing_support::cache_state;

// Record types: A_TEXT (a 12-byte text key and a 2-byte signed key), B_NUM
// (an unsigned 32-bit key, a 6-byte text key whose values are few) and
// C_SAME (a key of a type that compares every value equal).
tools::DictWriter dictionary() {
  return tools::DictWriter()
      .record("A_TEXT", {{"Name", 0x01, 12, true, 0}, {"Level", 0x02, 2, true, 1}})
      .record("B_NUM", {{"Number", 0x88, 4, true, 0}, {"Tag", 0x01, 6, true, 1}})
      .record("C_SAME", {{"Blob", 0x40, 4, true, 0}});
}

struct RecordKind {
  const char* name;
  int length;
  std::vector<const char*> keys;
};
const RecordKind kKinds[] = {
    {"A_TEXT", 14, {"Name", "Level"}}, {"B_NUM", 10, {"Number", "Tag"}}, {"C_SAME", 4, {"Blob"}}};

// A record type of long values, few to a page, so that its chains grow to
// hundreds of pages: a 40-byte text key and, in the same key file, an
// unsigned 32-bit key whose values come in rising order.
tools::DictWriter long_dictionary() {
  return tools::DictWriter().record("D_LONG",
                                    {{"Handle", 0x01, 40, true, 0}, {"Serial", 0x88, 4, true, 1}});
}
constexpr int kLongLength = 44;

Bytes random_data(std::mt19937& rng, const RecordKind& kind) {
  Bytes d(std::size_t(kind.length), 0);
  if (kind.length == 14) {
    static const char* const stems[] = {"ada", "BOB", "Cy", "dee", "EVE", "fay", "Gus"};
    std::string name = std::string(stems[rng() % 7]) + std::to_string(rng() % 300);
    std::memcpy(d.data(), name.data(), std::min<std::size_t>(name.size(), 12));
    const std::int16_t level = std::int16_t(int(rng() % 400) - 200);
    d[12] = static_cast<unsigned char>(level);
    d[13] = static_cast<unsigned char>(level >> 8);
  } else if (kind.length == 10) {
    const std::uint32_t n = rng() % 5 == 0 ? 0xFFFFFF00u + rng() % 200 : rng() % 5000;
    for (int i = 0; i < 4; ++i) d[std::size_t(i)] = static_cast<unsigned char>(n >> (8 * i));
    d[4] = static_cast<unsigned char>('A' + rng() % 3);
  } else {
    for (auto& c : d) c = static_cast<unsigned char>(rng());
  }
  return d;
}

// The answer of the call just made: its status and fetched data, with the
// currencies and the cache as it left them.
Step step(int status, const Bytes& fetched) {
  Step s;
  s.status = status;
  s.data = fetched;
  s.cache = cache_state();
  unsigned char cur[DB_CURRENCY_SIZE];
  for (const RecordKind& k : kKinds)
    if (db_get_currency(k.name, cur) == DB_OK)
      s.currency.insert(s.currency.end(), cur, cur + sizeof cur);
  if (db_get_currency("D_LONG", cur) == DB_OK)
    s.currency.insert(s.currency.end(), cur, cur + sizeof cur);
  return s;
}

class KeyIndexTest : public testing_support::EngineTest {
 protected:
  void TearDown() override {
    engine::key_index_enable(true);
    EngineTest::TearDown();
  }

  // The script of `seed` run on a fresh database (damaged by `damage`
  // after its first part is written), its trace and its files' bytes.
  std::vector<Step> run(unsigned seed, bool indexed,
                        const std::function<void(const std::string&)>& damage) {
    if (db_is_open()) db_close();
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    engine::key_index_enable(indexed);
    std::vector<Step> trace;
    std::mt19937 rng(seed);
    EXPECT_EQ(open_db(dictionary()), DB_OK);
    unsigned char data[64], value[64];
    std::vector<Bytes> currencies;
    auto note = [&](int status, const Bytes& fetched) { trace.push_back(step(status, fetched)); };
    for (int i = 0; i < 4000; ++i) {
      if (i == 2500) {
        db_close();
        damage(dir_.path());
        EXPECT_EQ(reopen(), DB_OK);
      }
      // First mostly stores, so that the chains grow long, then everything.
      const bool growing = i < 2000;
      const RecordKind& kind = kKinds[rng() % 10 < 6 ? 0 : rng() % 3];
      const char* key = kind.keys[rng() % kind.keys.size()];
      const unsigned op = growing && rng() % 4 != 0 ? 0 : rng() % 100;
      std::memset(data, 0, sizeof data);
      if (op < 35) {
        const Bytes d = random_data(rng, kind);
        note(db_store(kind.name, d.data()), {});
      } else if (op < 65) {
        const Bytes d = random_data(rng, kind);
        std::memset(value, 0, sizeof value);
        const int offset = std::strcmp(key, "Level") == 0 ? 12
                           : std::strcmp(key, "Tag") == 0 ? 4
                                                          : 0;
        std::memcpy(value, d.data() + offset, std::size_t(kind.length - offset));
        const int st = rng() % 2 ? db_fetch_key(kind.name, key, data, value)
                                 : db_seek_key(kind.name, key, value);
        note(st, Bytes(data, data + kind.length));
      } else if (op < 75) {
        const int st =
            rng() % 2 ? db_fetch_next(kind.name, key, data) : db_fetch_prev(kind.name, key, data);
        note(st, Bytes(data, data + kind.length));
      } else if (op < 83) {
        note(db_delete(kind.name), {});
      } else if (op < 90) {
        const Bytes d = random_data(rng, kind);
        note(db_modify(kind.name, d.data()), {});
      } else if (op < 94) {
        unsigned char cur[DB_CURRENCY_SIZE];
        db_get_currency(kind.name, cur);
        currencies.emplace_back(cur, cur + sizeof cur);
        note(rng() % 2 ? db_fetch_first(kind.name, key, data) : db_fetch_last(kind.name, key, data),
             Bytes(data, data + kind.length));
      } else if (op < 98 && !currencies.empty()) {
        // A currency from earlier: its key positions may name pages that
        // have moved, been freed or belong to another key by now.
        const Bytes& c = currencies[rng() % currencies.size()];
        note(db_set_currency(kind.name, c.data()), {});
      } else {
        note(db_flush(), {});
      }
    }
    db_close();
    return trace;
  }

  std::vector<std::pair<std::string, Bytes>> files() const {
    std::vector<std::pair<std::string, Bytes>> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::ifstream in(e.path(), std::ios::binary);
      out.emplace_back(e.path().filename().string(),
                       Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A fixed script on a fresh database: its trace (each call through
  // `note`) and its files' bytes.
  using Note = std::function<void(int status, const Bytes& fetched)>;
  std::pair<std::vector<Step>, std::vector<std::pair<std::string, Bytes>>> trace_of(
      bool indexed, const std::function<void(const Note&)>& script,
      const tools::DictWriter& dict = dictionary()) {
    if (db_is_open()) db_close();
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    engine::key_index_enable(indexed);
    dos::fault::reset();
    std::vector<Step> trace;
    EXPECT_EQ(open_db(dict), DB_OK);
    script([&](int status, const Bytes& fetched) { trace.push_back(step(status, fetched)); });
    db_close();
    return {trace, files()};
  }

  // The fixed script run with the index and with the literal walk: call by
  // call the same answers and cache, at the end the same files.
  void expect_same_script(const std::function<void(const Note&)>& script,
                          const tools::DictWriter& dict = dictionary()) {
    const auto fast = trace_of(true, script, dict);
    const auto literal = trace_of(false, script, dict);
    ASSERT_EQ(fast.first.size(), literal.first.size());
    for (std::size_t i = 0; i < fast.first.size(); ++i)
      ASSERT_TRUE(fast.first[i] == literal.first[i])
          << "call " << i << " differs (status " << fast.first[i].status << " / "
          << literal.first[i].status << ", data " << (fast.first[i].data == literal.first[i].data)
          << ", currency " << (fast.first[i].currency == literal.first[i].currency) << ", cache "
          << (fast.first[i].cache == literal.first[i].cache) << ")";
    EXPECT_TRUE(fast.second == literal.second);
  }

  void expect_same(unsigned seed, const std::function<void(const std::string&)>& damage) {
    const std::vector<Step> fast = run(seed, true, damage);
    const auto fast_files = files();
    const std::vector<Step> literal = run(seed, false, damage);
    ASSERT_EQ(fast.size(), literal.size()) << "seed " << seed;
    for (std::size_t i = 0; i < fast.size(); ++i) {
      if (fast[i] == literal[i]) continue;
      ADD_FAILURE() << "seed " << seed << ": call " << i << " differs (status " << fast[i].status
                    << " / " << literal[i].status << ", data " << (fast[i].data == literal[i].data)
                    << ", currency " << (fast[i].currency == literal[i].currency) << ", cache "
                    << (fast[i].cache == literal[i].cache) << ")";
      return;
    }
    EXPECT_TRUE(fast_files == files()) << "seed " << seed;
  }
};

// Seeds 1 to 12, every other one a case (the first seed its parameter), so
// that the two halves run side by side.
class KeyIndexSeeds : public KeyIndexTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(KeyIndexSeeds, RandomScriptsGiveTheSameAnswersCacheAndBytesAsTheWalk) {
  for (unsigned seed = GetParam(); seed <= 12; seed += 2)
    expect_same(seed, [](const std::string&) {});
}

TEST_P(KeyIndexSeeds, DamagedKeyFilesGiveTheSameAnswersCacheAndBytesAsTheWalk) {
  for (unsigned seed = GetParam(); seed <= 12; seed += 2) {
    expect_same(seed, [seed](const std::string& dir) {
      std::mt19937 rng(seed * 31u);
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() < 4 || name.substr(name.size() - 4) != ".KEY") continue;
        std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(0, std::ios::end);
        const long size = static_cast<long>(f.tellg());
        for (int n = 0; n < 2 && size > 32; ++n) {
          f.seekp(32 + long(rng() % std::uint32_t(size - 32)));
          const char byte = char(rng());
          f.write(&byte, 1);
        }
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Halves, KeyIndexSeeds, ::testing::Values(1u, 2u));

// A transaction rolled back takes the chains back to the last commit:
// pages its splits added are gone and the pages it changed hold again what
// they held, while the pages a search starts on are as they were.  What
// the index knew of the chains must not outlive the rollback: searches and
// stores after it give what the walk gives.
TEST_F(KeyIndexTest, SearchesAfterARollbackGiveTheSameAnswersCacheAndBytesAsTheWalk) {
  // Names and levels of the records from `above` on sort after those of
  // every record before it: the transaction that stores them changes only
  // the far end of both chains.
  auto record = [](unsigned n, unsigned above) {
    Bytes d(14, 0);
    const std::string name =
        std::string(n < above ? "N" : "P") + std::to_string(100000 + (n * 7919u) % 100000);
    std::memcpy(d.data(), name.data(), name.size());
    const std::int16_t level =
        n < above ? std::int16_t(int(n % 397) - 198) : std::int16_t(200 + int(n % 500));
    d[12] = static_cast<unsigned char>(level);
    d[13] = static_cast<unsigned char>(level >> 8);
    return d;
  };
  for (const unsigned committed : {300u, 700u}) {
    auto script = [&](const Note& note) {
      unsigned char data[14];
      auto search = [&](unsigned n, bool by_level) {
        const Bytes d = record(n, committed);
        std::memset(data, 0, sizeof data);
        note(db_fetch_key("A_TEXT", by_level ? "Level" : "Name", data,
                          d.data() + (by_level ? 12 : 0)),
             Bytes(data, data + sizeof data));
      };
      for (unsigned n = 0; n < committed; ++n)
        note(db_store("A_TEXT", record(n, committed).data()), {});
      note(db_flush(), {});
      for (unsigned n = 0; n < 20; ++n) search(n * 17 % committed, n % 2 == 1);
      // The transaction given up: its stores split pages beyond the
      // committed end of the key file, its searches walk them.
      for (unsigned n = committed; n < committed + 800; ++n) {
        note(db_store("A_TEXT", record(n, committed).data()), {});
        if (n % 10 == 0) search(n - n % 7, n % 20 == 0);
      }
      db_abort();
      note(db_flush(), {});
      for (unsigned n = 0; n < 40; ++n) search(n * 23 % (committed + 800), n % 2 == 0);
      for (unsigned n = committed + 800; n < committed + 1000; ++n) {
        note(db_store("A_TEXT", record(n, committed).data()), {});
        if (n % 5 == 0) search(n * 11 % (committed + 1000), n % 2 == 0);
      }
      note(db_flush(), {});
      for (unsigned n = 0; n < 40; ++n) search(n * 29 % (committed + 1000), n % 2 == 0);
    };
    const auto fast = trace_of(true, script);
    const auto literal = trace_of(false, script);
    ASSERT_EQ(fast.first.size(), literal.first.size());
    int failed = 0;
    for (std::size_t i = 0; i < fast.first.size(); ++i) {
      if (literal.first[i].status == -1) ++failed;
      ASSERT_TRUE(fast.first[i] == literal.first[i])
          << committed << " committed: call " << i << " differs (status " << fast.first[i].status
          << " / " << literal.first[i].status << ", data "
          << (fast.first[i].data == literal.first[i].data) << ", currency "
          << (fast.first[i].currency == literal.first[i].currency) << ", cache "
          << (fast.first[i].cache == literal.first[i].cache) << ")";
    }
    EXPECT_EQ(failed, 1) << committed;  // the commit of the transaction given up
    EXPECT_TRUE(fast.second == literal.second) << committed;
  }
}

// Text values that the key orders alike though their bytes differ: letters
// of either case, and bytes after the value's end (a NUL) that differ.
// Chains full of such values, split and emptied again, searched with any
// spelling: the index gives what the walk gives.
TEST_F(KeyIndexTest, TextAlikeButForCaseOrBytesPastItsEndGivesWhatTheWalkGives) {
  // Name n: the letters whose bit is set in `upper` upper-cased; `tail` 1
  // or 2 puts bytes after the end.
  auto name = [](unsigned n, unsigned upper, unsigned tail) {
    Bytes d(14, 0);
    std::string s = "na" + std::to_string(n % 97);
    for (std::size_t c = 0; c < s.size(); ++c)
      if ((upper >> c) & 1) s[c] = char(std::toupper(static_cast<unsigned char>(s[c])));
    std::memcpy(d.data(), s.data(), s.size());
    if (tail % 3 == 1) d[s.size() + 1] = static_cast<unsigned char>('a' + n % 26);
    if (tail % 3 == 2) d[11] = static_cast<unsigned char>(0xC0 + n % 16);
    d[12] = static_cast<unsigned char>(n);
    return d;
  };
  auto script = [&](const Note& note) {
    unsigned char data[14];
    // First a chain of lower-case names searched in capitals, then
    // spellings of every kind.
    bool mixed = false;
    auto search = [&](unsigned n) {
      const Bytes d = name(n, mixed ? n * 5 : ~0u, n);
      std::memset(data, 0, sizeof data);
      note(db_fetch_key("A_TEXT", "Name", data, d.data()), Bytes(data, data + sizeof data));
    };
    for (unsigned n = 0; n < 1500; ++n) {
      note(db_store("A_TEXT", name(n * 7919 % 1500, 0, n).data()), {});
      if (n % 9 == 0) search(n * 13);
    }
    note(db_flush(), {});
    mixed = true;
    for (unsigned n = 0; n < 900; ++n) {
      search(n * 31);
      if (n % 3 != 2) {
        note(db_delete("A_TEXT"), {});
      } else {
        note(db_modify("A_TEXT", name(n, n + 1, n / 3).data()), {});
        note(db_fetch_next("A_TEXT", "Name", data), Bytes(data, data + sizeof data));
      }
    }
    for (unsigned n = 0; n < 300; ++n) {
      note(db_store("A_TEXT", name(n * 11, n * 3, n).data()), {});
      search(n * 17);
    }
  };
  expect_same_script(script);
}

// A cached page of a chain changed in place after the index found it
// agreeing (as a change through another way than the key would): the
// index must not take its values for the ones it found.  Its first value
// made greater than every other, or its count made smaller, on the page
// the next search starts on or another, and then searches all along the
// chain.
TEST_F(KeyIndexTest, APageChangedInItsSlotAfterItWasFoundAgreeingGivesWhatTheWalkGives) {
  auto name = [](unsigned n) {
    Bytes d(14, 0);
    const std::string s = "N" + std::to_string(10000 + n);
    std::memcpy(d.data(), s.data(), s.size());
    return d;
  };
  auto script = [&](const Note& note) {
    unsigned char data[14];
    auto search = [&](unsigned n) {
      std::memset(data, 0, sizeof data);
      note(db_fetch_key("A_TEXT", "Name", data, name(n).data()), Bytes(data, data + sizeof data));
    };
    for (unsigned n = 0; n < 900; ++n) note(db_store("A_TEXT", name(n * 7919 % 900).data()), {});
    note(db_flush(), {});
    for (unsigned round = 0; round < 12; ++round) {
      for (unsigned n = 0; n < 6; ++n) search((round * 151 + n * 37) % 900);
      // A cached page of the Name chain: the one the next search starts
      // on (the lowest slot) or another, by round; its first value or its
      // count changed in place.
      int seen = 0;
      for (int s = 0; s < engine::kCacheSlots; ++s) {
        const engine::PageSlot& slot = engine::db().cache[std::size_t(s)];
        if (slot.page_no == 0 || slot.record_type != 0) continue;
        unsigned char* pg = engine::cache_page(s);
        if (engine::page::entry_size(pg) != 16 || seen++ != int(round % 3)) continue;
        if (round % 2 == 0)
          std::memcpy(engine::page::entry(pg, 1, 16) + 4, "ZZZZZZ", 6);
        else if (engine::page::count(pg) > 2)
          engine::page::set_count(pg, std::uint16_t(engine::page::count(pg) - 1));
        engine::cache_mark_dirty(s);
        break;
      }
      note(0, {});
      for (unsigned n = 0; n < 30; ++n) search((round * 53 + n * 31) % 900);
    }
  };
  expect_same_script(script);
}

// Value n of the long record type's text key, of one of four kinds: a
// stem and a number, a long prefix that many share (values alike in their
// first eight bytes and more), the same in lower case, and short ones.
// Serial is the record's number in the script.
Bytes long_record(unsigned n, unsigned serial) {
  static const char* const stems[] = {"Ada", "bob", "Cyrus", "DEE", "Evangeline", "fay", "Gus"};
  std::string name;
  switch (n % 4) {
    case 0:
      name = std::string(stems[n % 7]) + " " + std::to_string((n * 7919u) % 10007u);
      break;
    case 1:
      name = "Constantinople Harbour " + std::to_string((n * 104729u) % 1009u);
      break;
    case 2:
      name = "constantinople harbour " + std::to_string((n * 7u) % 1013u);
      break;
    default:
      name = "Al" + std::to_string(n % 53);
  }
  Bytes d(kLongLength, 0);
  std::memcpy(d.data(), name.data(), std::min<std::size_t>(name.size(), 40));
  for (int i = 0; i < 4; ++i)
    d[40 + std::size_t(i)] = static_cast<unsigned char>(serial >> (8 * i));
  return d;
}

// The searches of the long record type's scripts: its text key by value n
// (spelt in capitals every other time) or its serial key.
void search_long(const std::function<void(int, const Bytes&)>& note, unsigned n, unsigned serial,
                 bool by_serial) {
  Bytes d = long_record(n, serial);
  if (n % 2 == 1)
    for (std::size_t i = 0; i < 40; ++i)
      d[i] = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(d[i])));
  unsigned char data[kLongLength] = {};
  note(db_fetch_key("D_LONG", by_serial ? "Serial" : "Handle", data,
                    d.data() + (by_serial ? 40 : 0)),
       Bytes(data, data + sizeof data));
}

// A long run of stores in scattered order, as a table rebuilt from an
// unsorted file: chains of hundreds of pages, every walk passing far more
// pages than the cache holds and leaving it full of them, split after
// split, the changed pages written back as the walks take their slots,
// another key of the same file entered between, a commit in the middle
// and searches along the way.
TEST_F(KeyIndexTest, ALongRunOfStoresInScatteredOrderGivesWhatTheWalkGives) {
  auto script = [&](const Note& note) {
    constexpr unsigned kStores = 3000;
    for (unsigned serial = 1; serial <= kStores; ++serial) {
      const unsigned n = (serial * 2654435761u) % 65521u;
      note(db_store("D_LONG", long_record(n, serial).data()), {});
      if (serial % 37 == 0) search_long(note, (serial * 31u) % 65521u, serial / 2, false);
      if (serial % 101 == 0) search_long(note, n, serial / 3, true);
      if (serial == kStores / 2) note(db_flush(), {});
    }
    for (unsigned k = 0; k < 60; ++k)
      search_long(note, (k * 2654435761u) % 65521u, k * 50, k % 5 == 0);
  };
  expect_same_script(script, long_dictionary());
}

// Writes that fail on their way to the disk in the middle of such a run:
// a commit that fails (rolled back: the chains are again the ones the last
// commit left), stores and searches after it, and a close whose commit
// fails after a call that failed.
TEST_F(KeyIndexTest, ACommitThatFailsInALongRunAndACloseAfterItGiveWhatTheWalkGives) {
  for (const long nth : {1L, 4L}) {
    auto script = [&](const Note& note) {
      unsigned serial = 0;
      auto stores = [&](unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
          ++serial;
          const unsigned n = (serial * 40503u) % 65519u;
          note(db_store("D_LONG", long_record(n, serial).data()), {});
          if (serial % 29 == 0)
            search_long(note, (serial * 17u) % 65519u, serial / 2, serial % 3 == 0);
        }
      };
      stores(900);
      note(db_flush(), {});
      stores(700);
      dos::fault::arm(dos::fault::Op::Write, nth, dos::kErrWriteFault);
      note(db_flush(), {});  // fails, rolled back
      dos::fault::reset();
      for (unsigned k = 0; k < 30; ++k)
        search_long(note, (k * 40503u) % 65519u, k * 20, k % 4 == 0);
      stores(600);
      note(db_delete("D_LONG"), {});
      dos::fault::arm(dos::fault::Op::Write, nth, dos::kErrWriteFault);
      note(db_close(), {});  // its commit fails too
      dos::fault::reset();
    };
    const auto fast = trace_of(true, script, long_dictionary());
    const auto literal = trace_of(false, script, long_dictionary());
    ASSERT_EQ(fast.first.size(), literal.first.size()) << nth;
    int failed = 0;
    for (std::size_t i = 0; i < fast.first.size(); ++i) {
      if (literal.first[i].status == DB_IO_ERROR) ++failed;
      ASSERT_TRUE(fast.first[i] == literal.first[i])
          << "write " << nth << " failing: call " << i << " differs (status "
          << fast.first[i].status << " / " << literal.first[i].status << ")";
    }
    EXPECT_EQ(failed, 2) << nth;  // the flush and the close
    EXPECT_TRUE(fast.second == literal.second) << nth;
  }
}

// Entries going into and leaving pages that stay in the chain, between
// searches that walk over those pages and their cached neighbours: a page
// filled up to full and emptied down to one entry, again and again, with
// the chain's other pages left as they are; then the same with a page
// split or freed now and then.
TEST_F(KeyIndexTest, EntriesGoingIntoAndLeavingCachedPagesGiveWhatTheWalkGives) {
  auto name = [](unsigned n) {
    Bytes d(14, 0);
    const std::string s = "M" + std::to_string(100000 + n);
    std::memcpy(d.data(), s.data(), s.size());
    d[12] = static_cast<unsigned char>(n);
    return d;
  };
  auto script = [&](const Note& note) {
    unsigned char data[14];
    auto search = [&](unsigned n) {
      std::memset(data, 0, sizeof data);
      note(db_fetch_key("A_TEXT", "Name", data, name(n).data()), Bytes(data, data + sizeof data));
    };
    // Names 0, 10, 20, ...: room between them for names that come and go.
    for (unsigned i = 0; i < 600; ++i)
      note(db_store("A_TEXT", name(10 * ((i * 7u) % 600u)).data()), {});
    note(db_flush(), {});
    for (unsigned round = 0; round < 40; ++round) {
      const unsigned base = (round * 1270u) % 5800u;
      const unsigned extra = round % 4 == 3 ? 40 : 6;  // now and then enough to split
      for (unsigned n = 0; n < 60; n += 7) search(base + n * 3);
      for (unsigned k = 1; k <= extra; ++k) {
        note(db_store("A_TEXT", name(base + k % 10 + 10 * (k / 10)).data()), {});
        search(base + 40 - k);
        search(base + k * 5);
      }
      for (unsigned k = 1; k <= extra; ++k) {
        search(base + k % 10 + 10 * (k / 10));
        note(db_delete("A_TEXT"), {});
        search(base + 60 + k);
      }
      if (round % 5 == 4)  // a run of stored names gone: pages emptied and freed
        for (unsigned n = 0; n < 120; n += 10) {
          search(base + 200 + n);
          note(db_delete("A_TEXT"), {});
        }
    }
  };
  expect_same_script(script);
}

// Searches in ascending order, as a scan of another table in key order
// looks each of its names up: most stop on the page the search before
// stopped on or the one after it, among pages still cached.  Each name
// searched twice now and then, names between those stored and beyond
// both ends, searches and steps on the file's other key and on this one
// between them; then stores that fill and split the pages the searches
// stop on and deletes that empty and free them, between searches still
// ascending; a commit that fails (the chains back to the last commit) and
// calls that fail on a name they do not know, and the searches again.
TEST_F(KeyIndexTest, SearchesInAscendingOrderGiveWhatTheWalkGives) {
  auto handle = [](unsigned n, const char* tail = "") {
    Bytes d(kLongLength, 0);
    const std::string name = "User " + std::to_string(100000 + n) + tail;
    std::memcpy(d.data(), name.data(), name.size());
    return d;
  };
  auto script = [&](const Note& note) {
    unsigned char data[kLongLength] = {};
    auto fetched = [&](int status) { note(status, Bytes(data, data + sizeof data)); };
    auto search = [&](const Bytes& value) {
      std::memset(data, 0, sizeof data);
      fetched(db_fetch_key("D_LONG", "Handle", data, value.data()));
    };
    auto by_serial = [&](unsigned serial) {
      unsigned char v[4];
      for (int i = 0; i < 4; ++i) v[i] = static_cast<unsigned char>(serial >> (8 * i));
      std::memset(data, 0, sizeof data);
      fetched(db_fetch_key("D_LONG", "Serial", data, v));
      fetched(db_fetch_next("D_LONG", "Serial", data));
    };
    // Even names stored, in scattered order; odd ones absent.
    unsigned serial = 0;
    auto store = [&](const Bytes& name) {
      Bytes d = name;
      ++serial;
      for (int i = 0; i < 4; ++i)
        d[40 + std::size_t(i)] = static_cast<unsigned char>(serial >> (8 * i));
      note(db_store("D_LONG", d.data()), {});
    };
    for (unsigned i = 0; i < 1500; ++i) store(handle(2 * ((i * 7u) % 1500u)));
    note(db_flush(), {});

    search(Bytes(kLongLength, 'A'));  // before every name
    for (unsigned n = 0; n < 3000; ++n) {
      search(handle(n));
      if (n % 6 == 0) search(handle(n));        // the same name again
      if (n % 11 == 0) search(handle(n, "~"));  // between two names
      if (n % 53 == 0) by_serial((n * 31u) % 1500u + 1);
      if (n % 7 == 0) fetched(db_fetch_next("D_LONG", "Handle", data));
    }
    search(handle(5000));  // beyond every name

    // Stores into the pages the searches stop on, splitting them; deletes
    // of a run of names, emptying pages and freeing them.
    for (unsigned n = 0; n < 3000; n += 2) {
      search(handle(n));
      if (n % 6 == 0) store(handle(n, "b"));
      if (n >= 1000 && n < 1600) note(db_delete("D_LONG"), {});
      if (n % 10 == 0) search(handle(n, "b"));
    }
    note(db_flush(), {});

    // The commit of a transaction given up fails; calls that fail on a
    // name; the searches again.
    for (unsigned n = 0; n < 3000; n += 5) {
      if (n % 15 == 0) store(handle(n, "c"));
      search(handle(n));
    }
    dos::fault::arm(dos::fault::Op::Write, 1, dos::kErrWriteFault);
    note(db_flush(), {});
    dos::fault::reset();
    for (unsigned n = 0; n < 3000; n += 3) {
      search(handle(n));
      if (n % 30 == 0) {
        fetched(db_fetch_key("D_LONG", "Nonesuch", data, handle(n).data()));
        fetched(db_fetch_key("D_NONE", "Handle", data, handle(n).data()));
      }
      if (n % 45 == 0) search(handle(n, "c"));
    }
  };
  const auto fast = trace_of(true, script, long_dictionary());
  const auto literal = trace_of(false, script, long_dictionary());
  ASSERT_EQ(fast.first.size(), literal.first.size());
  int found = 0, guessed = 0, failed = 0;
  for (std::size_t i = 0; i < fast.first.size(); ++i) {
    found += literal.first[i].status == DB_OK;
    guessed += literal.first[i].status == DB_BEST_GUESS;
    failed += literal.first[i].status == DB_IO_ERROR;
    ASSERT_TRUE(fast.first[i] == literal.first[i])
        << "call " << i << " differs (status " << fast.first[i].status << " / "
        << literal.first[i].status << ", data " << (fast.first[i].data == literal.first[i].data)
        << ", currency " << (fast.first[i].currency == literal.first[i].currency) << ", cache "
        << (fast.first[i].cache == literal.first[i].cache) << ")";
  }
  EXPECT_GT(found, 1000);
  EXPECT_GT(guessed, 1000);
  EXPECT_EQ(failed, 1);  // the commit given up
  EXPECT_TRUE(fast.second == literal.second);
}

}  // namespace
