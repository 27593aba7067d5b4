// Slots that a computed key walk fills and leaves unread until first use,
// against the engine that reads every slot it fills at once and against
// the literal walk: seeded random scripts of stores, searches, steps,
// deletes, modifies, key rebuilds, flushes and aborts, with DOS calls made
// to fail (or a read to come short) before some of the calls, over more
// files than the handle pool keeps open, and on key files whose two keys
// share their pages.  After every call the status, fetched data,
// currencies and the sixteen cache slots (bytes looked at without reading
// a slot in, owners, dirty bits, recency) must agree; at the end the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/key_index.h"
#include "engine/layout.h"
#include "engine/maintenance.h"
#include "engine/page_cache.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/engine_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using dos::fault::Op;
using testing_support::under_trap;

struct Step {
  int status = 0;
  Bytes data, currency, cache;
  bool operator==(const Step&) const = default;
};

struct Outcome {
  std::vector<Step> trace;
  std::vector<std::pair<std::string, Bytes>> files;
  int failed = 0;            // calls that gave -1
  int left_unread = 0;       // calls after which a slot was unread
  int left_unread_late = 0;  // of those, calls after the damage
};

// How the engine walks: the literal walk, or the index with filled slots
// left unread or read at once.
struct Mode {
  bool index;
  bool unread;
};

using testing_support::cache_state;

// A_PAIR: two 12-byte text keys (of one entry size, so that damage can
// make them share pages); B_NUM: an unsigned 32-bit key; C1 to C5 (in the
// large dictionary) small types whose files push the others out of the
// handle pool.
constexpr int kPairLength = 24;
tools::DictWriter dictionary(bool large) {
  tools::DictWriter d;
  d.record("A_PAIR", {{"Name", 0x01, 12, true, 0}, {"Alias", 0x01, 12, true, 1}});
  d.record("B_NUM", {{"Number", 0x88, 4, true, 0}});
  if (large)
    for (int i = 1; i <= 5; ++i) d.record("C" + std::to_string(i), {{"Word", 0x01, 8, true, 0}});
  return d;
}

std::string name_of(std::mt19937& rng) {
  static const char* const stems[] = {"ann", "BEN", "Cal", "dot", "ED", "flo"};
  return std::string(stems[rng() % 6]) + std::to_string(rng() % 900);
}

class UnreadSlotsTest : public testing_support::EngineTest {
 protected:
  void TearDown() override {
    engine::key_index_enable(true);
    engine::key_index_fill_unread(true);
    EngineTest::TearDown();
  }

  // The script of `seed`; before about one call in six the DOS call of a
  // kind from `faults` fails (a read comes short now and then).  `damage`
  // works on the closed files after the first part.
  Outcome run(unsigned seed, Mode mode, bool large, const std::vector<Op>& faults,
              const std::function<void(const std::string&)>& damage) {
    if (db_is_open()) db_close();
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    engine::key_index_enable(mode.index);
    engine::key_index_fill_unread(mode.unread);
    dos::fault::reset();
    Outcome r;
    bool damaged = false;
    std::mt19937 rng(seed);
    EXPECT_EQ(open_db(dictionary(large)), DB_OK);
    std::set<RecordNumber> pairs;  // A_PAIR records stored and not deleted
    unsigned char data[64];
    auto note = [&](int status, const Bytes& fetched) {
      dos::fault::reset();
      Step s;
      s.status = status;
      r.failed += status == -1;
      bool unread = false;
      for (int k = 0; k < engine::kCacheSlots; ++k)
        unread |= engine::db().cache[std::size_t(k)].unread;
      r.left_unread += unread;
      r.left_unread_late += unread && damaged;
      s.data = fetched;
      s.cache = cache_state();
      unsigned char cur[DB_CURRENCY_SIZE];
      for (const char* t : {"A_PAIR", "B_NUM"})
        if (db_get_currency(t, cur) == DB_OK)
          s.currency.insert(s.currency.end(), cur, cur + sizeof cur);
      r.trace.push_back(s);
    };
    for (int i = 0; i < 2500; ++i) {
      if (i == 1200) {
        db_close();
        damage(dir_.path());
        damaged = true;
        EXPECT_EQ(reopen(), DB_OK);
      }
      if (i > 300 && !faults.empty() && rng() % 6 == 0) {
        const Op op = faults[rng() % faults.size()];
        const long nth = long(1 + rng() % 3);
        if (op == Op::Read && rng() % 3 == 0)
          dos::fault::arm(op, nth, dos::kErrReadFault, long(rng() % 600));
        else
          dos::fault::arm(op, nth, dos::kErrReadFault);
      }
      const bool growing = i < 1000;
      const unsigned kind = rng() % (large ? 10 : 8);  // 0-5 A_PAIR, 6-7 B_NUM, 8-9 C
      const unsigned op = growing && rng() % 5 != 0 ? 0 : rng() % 100;
      std::memset(data, 0, sizeof data);
      Bytes d(kPairLength, 0);
      const std::string n1 = name_of(rng), n2 = name_of(rng);
      std::memcpy(d.data(), n1.data(), n1.size());
      std::memcpy(d.data() + 12, n2.data(), n2.size());
      if (kind >= 8) {
        const std::string t = "C" + std::to_string(1 + rng() % 5);
        note(op % 2 ? db_store(t.c_str(), d.data())
                    : db_fetch_key(t.c_str(), "Word", data, d.data()),
             Bytes(data, data + 8));
        continue;
      }
      if (kind >= 6) {
        const std::uint32_t v = rng() % 4 == 0 ? 0xFFFFFF00u + rng() % 100 : rng() % 3000;
        unsigned char num[4];
        for (int b = 0; b < 4; ++b) num[b] = static_cast<unsigned char>(v >> (8 * b));
        if (op < 40)
          note(db_store("B_NUM", num), {});
        else if (op < 80)
          note(db_fetch_key("B_NUM", "Number", data, num), Bytes(data, data + 4));
        else if (op < 90)
          note(db_fetch_next("B_NUM", "Number", data), Bytes(data, data + 4));
        else
          note(db_delete("B_NUM"), {});
        continue;
      }
      const char* key = rng() % 2 ? "Name" : "Alias";
      const unsigned char* value = d.data() + (key[0] == 'N' ? 0 : 12);
      if (op < 35) {
        const int st = db_store("A_PAIR", d.data());
        if (st == DB_OK) pairs.insert(current("A_PAIR"));
        note(st, {});
      } else if (op < 65) {
        const int st = rng() % 2 ? db_fetch_key("A_PAIR", key, data, value)
                                 : db_seek_key("A_PAIR", key, value);
        note(st, Bytes(data, data + kPairLength));
      } else if (op < 76) {
        const int st =
            rng() % 2 ? db_fetch_next("A_PAIR", key, data) : db_fetch_prev("A_PAIR", key, data);
        note(st, Bytes(data, data + kPairLength));
      } else if (op < 84) {
        const RecordNumber gone = current("A_PAIR");
        const int st = db_delete("A_PAIR");
        if (st == DB_OK) pairs.erase(gone);
        note(st, {});
      } else if (op < 92) {
        note(db_modify("A_PAIR", d.data()), {});
      } else if (op < 95) {
        note(db_flush(), {});
      } else if (op < 97) {
        db_abort();
        note(0, {});
      } else if (op < 98) {
        // The keys made again from the records: the key file is made anew
        // while slots hold its pages.
        const std::vector<RecordNumber> all(pairs.begin(), pairs.end());
        note(db_rebuild_keys("A_PAIR", all.data(), all.size()), {});
      } else {
        note(db_fetch_first("A_PAIR", key, data), Bytes(data, data + kPairLength));
      }
    }
    dos::fault::reset();
    db_close();
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::ifstream in(e.path(), std::ios::binary);
      r.files.emplace_back(e.path().filename().string(), Bytes(std::istreambuf_iterator<char>(in),
                                                               std::istreambuf_iterator<char>()));
    }
    std::sort(r.files.begin(), r.files.end());
    return r;
  }

  // a (the engine leaving slots unread) left slots unread, and went
  // through failures where faults were armed, as b did.
  static void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
    EXPECT_GT(a.left_unread, 100) << what;
    EXPECT_EQ(a.failed, b.failed) << what;
    ASSERT_EQ(a.trace.size(), b.trace.size()) << what;
    for (std::size_t i = 0; i < a.trace.size(); ++i) {
      if (a.trace[i] == b.trace[i]) continue;
      ADD_FAILURE() << what << ": call " << i << " differs (status " << a.trace[i].status << " / "
                    << b.trace[i].status << ", data " << (a.trace[i].data == b.trace[i].data)
                    << ", currency " << (a.trace[i].currency == b.trace[i].currency) << ", cache "
                    << (a.trace[i].cache == b.trace[i].cache) << ")";
      return;
    }
    EXPECT_TRUE(a.files == b.files) << what;
  }
};

constexpr Mode kUnread{true, true};
constexpr Mode kReadAtOnce{true, false};
constexpr Mode kLiteral{false, false};

void no_damage(const std::string&) {}

// Both keys of A_PAIR made to start on the same page: every page of the
// chain of Name is a page of the chain of Alias too, and what either key
// changes the other walks.
void share_pages(const std::string& key_file) {
  std::fstream f(key_file, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char raw[32];
  ASSERT_TRUE(f.read(reinterpret_cast<char*>(raw), sizeof raw)) << key_file;
  engine::KeyFileHeader h{};
  engine::decode(raw, h);
  ASSERT_NE(h.first_page[0], 0);
  h.first_page[1] = h.first_page[0];
  engine::encode(h, raw);
  f.seekp(0);
  f.write(reinterpret_cast<const char*>(raw), sizeof raw);
}

// Every kind of DOS call failing, reads coming short, with files pushed
// out of the pool, rebuilt and rolled back: the unread slots give what
// reading them at once gives, call by call (the DOS calls made are the
// same, so each fault hits the same call).
TEST_F(UnreadSlotsTest, FaultsGiveWhatReadingEverySlotAtOnceGives) {
  const std::vector<Op> faults = {Op::Read, Op::Seek, Op::Write, Op::Sync, Op::Open, Op::Create};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Outcome unread = run(seed, kUnread, true, faults, no_damage);
    const Outcome at_once = run(seed, kReadAtOnce, true, faults, no_damage);
    expect_same(unread, at_once, "unread / read at once");
    EXPECT_GT(unread.failed, 10);
  }
}

// Writes and syncs failing (the commits they belong to roll back every
// file and the slots with them): the same as the literal walk.
TEST_F(UnreadSlotsTest, FailedCommitsGiveWhatTheWalkGives) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Outcome unread = run(seed, kUnread, false, {Op::Write, Op::Sync}, no_damage);
    const Outcome literal = run(seed, kLiteral, false, {Op::Write, Op::Sync}, no_damage);
    expect_same(unread, literal, "unread / literal");
    EXPECT_GT(unread.failed, 5);
  }
}

// Two keys over the same pages: a page one key leaves unread, the other
// changes and writes back.
TEST_F(UnreadSlotsTest, KeysSharingPagesGiveWhatTheWalkGives) {
  const auto share = [this](const std::string&) { share_pages(host_file(key_name(0))); };
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Outcome unread = run(seed, kUnread, false, {}, share);
    EXPECT_GT(unread.left_unread_late, 0);
    expect_same(unread, run(seed, kLiteral, false, {}, share), "unread / literal");
    expect_same(unread, run(seed, kReadAtOnce, false, {}, share), "unread / read at once");
    const std::vector<Op> faults = {Op::Read, Op::Write, Op::Open};
    expect_same(run(seed, kUnread, true, faults, share),
                run(seed, kReadAtOnce, true, faults, share), "with faults");
  }
}

// One unread slot after a long walk, and what may change or drop its
// page's bytes in the pager before the slot is used: the slot must give
// the bytes its page had when the walk filled it.
class UnreadSlotTest : public testing_support::EngineTest {
 protected:
  // A fresh database, and the walk.
  void prepare() {
    if (db_is_open()) db_close();
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    slot_ = -1;
    ASSERT_EQ(open_db(dictionary(true)), DB_OK);
    for (int n = 0; n < 600; ++n) {
      char d[kPairLength + 1] = {};
      std::snprintf(d, sizeof d, "N%05d      N%05d      ", n, n);
      ASSERT_EQ(db_store("A_PAIR", d), DB_OK);
    }
    ASSERT_EQ(db_flush(), DB_OK);
    unsigned char data[kPairLength];
    const char first[] = "N00000      ";
    ASSERT_EQ(db_fetch_key("A_PAIR", "Name", data, first), DB_OK);
    // The most recently used unread slot: a slot taken next is another.
    for (int i = 0; i < engine::kCacheSlots && slot_ < 0; ++i) {
      const int s = engine::db().slot_order[i];
      if (engine::db().cache[std::size_t(s)].unread) slot_ = s;
    }
    ASSERT_GE(slot_, 0) << "the walk left no slot unread";
    page_ = engine::cache_slot(slot_).page_no;
    engine::cache_page_copy(slot_, before_);
  }

  int slot_ = -1;
  std::uint16_t page_ = 0;
  unsigned char before_[engine::kPageSize] = {};
};

TEST_F(UnreadSlotTest, KeepsTheBytesItsPageHadWhenFilled) {
  struct Case {
    const char* what;
    std::function<void(std::uint16_t page)> change;
    bool emptied;  // the slot no longer holds its page
  };
  const Case cases[] = {
      {"its page written through a slot of the other key (pages shared)",
       [](std::uint16_t page) {
         const int v = engine::cache_take_lru();
         engine::PageSlot& slot = engine::cache_slot(v);
         slot.record_type = 0;
         slot.field_index = 1;
         slot.page_no = page;
         std::memset(engine::cache_page(v), 0x5A, engine::kPageSize);
         engine::cache_mark_dirty(v);
         engine::page_write(v);
       },
       false},
      {"the pool closing its key file",
       [](std::uint16_t) {
         for (int t = 1; t < 7; ++t) {
           engine::open_data_file(t);
           engine::open_key_file(t);
         }
         ASSERT_EQ(engine::db().files[0].handle, dos::kNoHandle);
       },
       false},
      {"its key file made anew",
       [](std::uint16_t) { ASSERT_EQ(db_rebuild_keys("A_PAIR", nullptr, 0), DB_OK); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_EQ(under_trap([&] { c.change(page_); }), DB_OK);
    const engine::PageSlot& slot = engine::cache_slot(slot_);
    EXPECT_EQ(slot.page_no, c.emptied ? 0 : page_);
    unsigned char now[engine::kPageSize];
    ASSERT_EQ(under_trap([&] { std::memcpy(now, engine::cache_page(slot_), sizeof now); }), DB_OK);
    EXPECT_EQ(0, std::memcmp(now, before_, sizeof now));
  }
}

}  // namespace
