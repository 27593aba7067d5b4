// Long random sequences of store, connect, disconnect, delete and set walks
// on several owners of a sorted and an unsorted set, checked step by step
// against an in-memory model of the chains, and by `vlcdb check` on the
// files along the way and at the end.  db_find_owner is checked against
// db_fetch_owner, the literal call it stands for: on every state the random
// sequences reach, and over a whole sequence whose files must come out the
// same bytes whichever of the two positions the owners.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/layout.h"
#include "tests/support/app_run.h"
#include "tests/support/engine_fixture.h"

namespace {

using engine::get16;
using engine::get32;
using testing_support::EngineTest;

// Runs each random operation twice, once through the engine and once on an in-memory Model, and
// compares the two. A helper picks live records from model_, makes them current, calls the db_
// function, asserts its status and only then applies the same change to the model. The index s, 0
// for the sorted set and 1 for the unsorted one, selects the owner type and the matching chains.
// All choices come from rng_, so a failing seed and step can be replayed.
constexpr const char* MEMBER = "B_MEMBER";
constexpr const char* OWNER_TYPE[2] = {"A_OWNER", "C_LIST"};  // sorted, unsorted

tools::DictWriter model_dictionary() {
  tools::DictWriter d;
  d.record("A_OWNER", {{"Name", 0x01, 12, true, 0}});
  d.record("B_MEMBER", {{"Tag", 0x01, 8, true, 0}, {"Value", 0x02, 2}});
  d.record("C_LIST", {{"Title", 0x01, 12, true, 0}, {"Size", 0x88, 4}});
  // The last argument names field 1, Value, as the sort field; the set of C_LIST has none and
  // appends.
  d.set("A_OWNER", "B_MEMBER", true, 1);
  d.set("C_LIST", "B_MEMBER");
  return d;
}

// What the chains must be.
struct Model {
  // chains and owner_of mirror each other: a member named in owner_of[s] stands exactly once in
  // that owner's chain, and every chained member is also in members.
  std::map<RecordNumber, std::int16_t> members;                 // live: value
  std::map<RecordNumber, std::vector<RecordNumber>> chains[2];  // live owner: members
  std::map<RecordNumber, RecordNumber> owner_of[2];             // connected member: owner

  void unlink(int s, RecordNumber m) {
    auto it = owner_of[s].find(m);
    if (it == owner_of[s].end()) return;
    auto& chain = chains[s][it->second];
    chain.erase(std::find(chain.begin(), chain.end(), m));
    owner_of[s].erase(it);
  }
  // Unlinking first makes a second connect a move, as the engine does it. With values 1, 2, 2, 4 a
  // new 2 goes in front of the 4, behind its equals.
  void link(int s, RecordNumber o, RecordNumber m) {
    unlink(s, m);
    auto& chain = chains[s][o];
    auto at = chain.end();
    if (s == 0)  // sorted: after every member of equal or lower value
      at = std::find_if(chain.begin(), chain.end(),
                        [&](RecordNumber x) { return members.at(m) < members.at(x); });
    chain.insert(at, m);
    owner_of[s][m] = o;
  }
};

class SetsModelTest : public EngineTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(open_db(model_dictionary()), DB_OK);
    rng_.seed(GetParam());
  }

  template <typename Map>
  RecordNumber pick(const Map& m) {
    // The map must not be empty, or the modulo divides by zero; callers test for that first.
    auto it = m.begin();
    std::advance(it, long(rng_() % m.size()));
    return it->first;
  }

  void store_member() {
    unsigned char data[10] = {};
    std::snprintf(reinterpret_cast<char*>(data), 8, "M%05u", serial_++);
    // The cast to int comes before the subtraction, which would wrap in unsigned arithmetic;
    // values run from -5 to 5.
    const auto value = static_cast<std::int16_t>(int(rng_() % 11) - 5);  // many ties
    engine::put16(data + 8, static_cast<std::uint16_t>(value));
    ASSERT_EQ(db_store(MEMBER, data), DB_OK);
    const RecordNumber n = current(MEMBER);
    ASSERT_EQ(model_.members.count(n), 0u) << "a live slot handed out again";
    model_.members[n] = value;
  }

  void store_owner(int s) {
    unsigned char data[16] = {};
    std::snprintf(reinterpret_cast<char*>(data), 12, "O%05u", serial_++);
    ASSERT_EQ(db_store(OWNER_TYPE[s], data), DB_OK);
    const RecordNumber n = current(OWNER_TYPE[s]);
    ASSERT_EQ(model_.chains[s].count(n), 0u);
    // A live owner needs an entry even without members, since walk() looks it up with at() and
    // pick() draws owners from this map.
    model_.chains[s][n] = {};
  }

  void connect(int s) {
    if (model_.members.empty() || model_.chains[s].empty()) return;
    const RecordNumber m = pick(model_.members), o = pick(model_.chains[s]);
    make_current(OWNER_TYPE[s], o);
    make_current(MEMBER, m);
    ASSERT_EQ(db_connect(OWNER_TYPE[s], MEMBER), DB_OK);
    model_.link(s, o, m);
  }

  // The current member's owner made current, by the literal fetch or, in a
  // sequence run with find_owner_, by db_find_owner.
  DbStatus position_owner(int s) {
    unsigned char data[16];
    return find_owner_ ? db_find_owner(OWNER_TYPE[s], MEMBER)
                       : db_fetch_owner(OWNER_TYPE[s], MEMBER, data);
  }

  // Every currency of the dictionary's types and the key cache as a later
  // call can see them.
  static std::vector<unsigned char> currencies() {
    std::vector<unsigned char> all;
    for (const char* t : {OWNER_TYPE[0], MEMBER, OWNER_TYPE[1]}) {
      unsigned char c[DB_CURRENCY_SIZE];
      EXPECT_EQ(db_get_currency(t, c), DB_OK);
      all.insert(all.end(), c, c + DB_CURRENCY_SIZE);
    }
    const std::vector<unsigned char> cache = testing_support::cache_state();
    all.insert(all.end(), cache.begin(), cache.end());
    return all;
  }
  static void restore(const std::vector<unsigned char>& all) {
    const char* types[3] = {OWNER_TYPE[0], MEMBER, OWNER_TYPE[1]};
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(db_set_currency(types[i], all.data() + i * DB_CURRENCY_SIZE), DB_OK);
  }

  // db_find_owner from the state the sequence reached, then db_fetch_owner
  // from the same currencies: the same status, and the same currencies and
  // cache after them.
  void expect_find_owner_as_fetch(int s) {
    if (find_owner_) return;  // a sequence that never fetches an owner
    const std::vector<unsigned char> before = currencies();
    const DbStatus found = db_find_owner(OWNER_TYPE[s], MEMBER);
    const std::vector<unsigned char> after_find = currencies();
    restore(before);
    unsigned char data[16];
    const DbStatus fetched = db_fetch_owner(OWNER_TYPE[s], MEMBER, data);
    EXPECT_EQ(found, fetched) << OWNER_TYPE[s];
    EXPECT_EQ(after_find, currencies()) << OWNER_TYPE[s];
  }

  // Usually from the member's own owner, as db_fetch_owner leaves it;
  // sometimes with any owner current.
  void disconnect(int s) {
    if (model_.owner_of[s].empty() || model_.chains[s].empty()) return;
    const RecordNumber m = (rng_() % 4 != 0) ? pick(model_.owner_of[s]) : pick(model_.members);
    make_current(MEMBER, m);
    if (rng_() % 3 != 0) {
      make_current(OWNER_TYPE[s], 0);
      expect_find_owner_as_fetch(s);
      make_current(OWNER_TYPE[s], 0);
      const DbStatus st = position_owner(s);
      ASSERT_EQ(st, model_.owner_of[s].count(m) ? DB_OK : DB_NO_OWNER);
      if (st != DB_OK) make_current(OWNER_TYPE[s], pick(model_.chains[s]));
    } else {
      make_current(OWNER_TYPE[s], pick(model_.chains[s]));
    }
    ASSERT_EQ(db_disconnect(OWNER_TYPE[s], MEMBER), DB_OK);
    model_.unlink(s, m);
  }

  void delete_member() {
    if (model_.members.empty()) return;
    const RecordNumber m = pick(model_.members);
    make_current(MEMBER, m);
    ASSERT_EQ(db_delete(MEMBER), DB_OK);
    // Both sets must let go of the member before its value is erased, because link() reads the
    // value of chained members with at().
    for (int s = 0; s < 2; ++s) model_.unlink(s, m);
    model_.members.erase(m);
  }

  void delete_owner(int s) {
    if (model_.chains[s].empty()) return;
    const RecordNumber o = pick(model_.chains[s]);
    make_current(OWNER_TYPE[s], o);
    ASSERT_EQ(db_delete(OWNER_TYPE[s]), DB_OK);
    // The members outlive their owner and lose only their link in this set; the loop needs the
    // chain, so the chain is erased last.
    for (RecordNumber m : model_.chains[s][o]) model_.owner_of[s].erase(m);
    model_.chains[s].erase(o);
  }

  // Both directions of one owner's chain, by seek and by fetch.
  void walk(int s, RecordNumber o) {
    const std::vector<RecordNumber>& want = model_.chains[s].at(o);
    make_current(OWNER_TYPE[s], o);
    std::vector<RecordNumber> forward, backward;
    unsigned char data[10];
    DbStatus st = db_fetch_member_first(OWNER_TYPE[s], MEMBER, data);
    // One step more than expected is allowed, so an overlong chain shows up as a difference while
    // a cycle still ends the loop.
    while (st == DB_OK && forward.size() <= want.size()) {
      forward.push_back(current(MEMBER));
      EXPECT_EQ(static_cast<std::int16_t>(get16(data + 8)), model_.members.at(forward.back()));
      st = db_fetch_member_next(OWNER_TYPE[s], MEMBER, data);
    }
    EXPECT_EQ(st, want.empty() ? DB_NOT_FOUND : DB_NO_NEXT);
    st = db_seek_member_last(OWNER_TYPE[s], MEMBER);
    while (st == DB_OK && backward.size() <= want.size()) {
      backward.insert(backward.begin(), current(MEMBER));
      st = db_seek_member_prev(OWNER_TYPE[s], MEMBER);
    }
    EXPECT_EQ(st, want.empty() ? DB_NOT_FOUND : DB_NO_PREV);
    ASSERT_EQ(forward, want) << "owner #" << o << " of " << OWNER_TYPE[s];
    ASSERT_EQ(backward, want) << "owner #" << o << " of " << OWNER_TYPE[s];
  }

  void fetch_owner(int s) {
    if (model_.members.empty()) return;
    const RecordNumber m = pick(model_.members);
    make_current(MEMBER, m);
    const RecordNumber before = model_.chains[s].empty() ? 0 : pick(model_.chains[s]);
    make_current(OWNER_TYPE[s], before);
    expect_find_owner_as_fetch(s);
    make_current(OWNER_TYPE[s], before);
    const auto it = model_.owner_of[s].find(m);
    if (it == model_.owner_of[s].end()) {
      ASSERT_EQ(position_owner(s), DB_NO_OWNER);
      EXPECT_EQ(current(OWNER_TYPE[s]), before);
    } else {
      ASSERT_EQ(position_owner(s), DB_OK);
      EXPECT_EQ(current(OWNER_TYPE[s]), it->second);
    }
  }

  void walk_all() {
    for (int s = 0; s < 2; ++s)
      for (const auto& [o, chain] : model_.chains[s]) {
        walk(s, o);
        if (HasFatalFailure()) return;
      }
  }

  void expect_sound() {
    // The check runs on the files, so changes still held for the commit must be written first.
    ASSERT_EQ(db_flush(), DB_OK);
    const testing_support::RunResult c =
        testing_support::run_vlcdb("check " + dir_.path() + " --dict " + kDictName);
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out, "check: 0 problems in 3 record types\n");
  }

  // The random sequence of `steps` steps.
  void run_sequence(int steps);

  // The bytes of every file of the database, closed.
  std::vector<std::vector<unsigned char>> all_files() const {
    std::vector<std::vector<unsigned char>> files;
    for (int t = 0; t < 3; ++t) {
      files.push_back(file_bytes(data_name(t)));
      files.push_back(file_bytes(key_name(t)));
    }
    return files;
  }

  std::mt19937 rng_;
  Model model_;
  unsigned serial_ = 0;
  bool find_owner_ = false;
};

void SetsModelTest::run_sequence(int steps) {
  for (int step = 0; step < steps; ++step) {
    const unsigned roll = rng_() % 100;
    const int s = int(rng_() % 2);
    // A few owners per set, so that chains grow long.
    if (model_.chains[s].size() < 2 || (roll < 2 && model_.chains[s].size() < 5))
      store_owner(s);
    else if (roll < 14)
      store_member();
    else if (roll < 55)
      connect(s);
    else if (roll < 63)
      disconnect(s);
    else if (roll < 68)
      delete_member();
    else if (roll < 69) {
      if (rng_() % 2) delete_owner(s);
    } else if (roll < 88)
      walk(s, pick(model_.chains[s]));
    else if (roll < 97)
      fetch_owner(s);
    else if (roll < 98) {
      ASSERT_EQ(db_close(), DB_OK);
      ASSERT_EQ(reopen(), DB_OK);
    } else
      ASSERT_EQ(db_flush(), DB_OK);
    ASSERT_FALSE(HasFatalFailure()) << "step " << step;
    if (step % 500 == 499) {
      walk_all();
      expect_sound();
      ASSERT_FALSE(HasFailure()) << "step " << step;
    }
  }
}

TEST_P(SetsModelTest, RandomOperationsKeepTheChainsAsTheModelHasThem) {
  run_sequence(2500);
  ASSERT_FALSE(HasFatalFailure());
  walk_all();
  ASSERT_EQ(db_close(), DB_OK);
  const testing_support::RunResult c =
      testing_support::run_vlcdb("check " + dir_.path() + " --dict " + kDictName);
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "check: 0 problems in 3 record types\n");
}

// The same sequence twice from an empty database, the owners positioned by
// the literal fetch, then by db_find_owner: every file the same bytes.
TEST_P(SetsModelTest, OwnersFoundWithoutTheirReadLeaveTheFilesTheLiteralFetchLeaves) {
  run_sequence(1500);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(db_close(), DB_OK);
  const std::vector<std::vector<unsigned char>> literal = all_files();
  for (int t = 0; t < 3; ++t) {
    std::remove(host_file(data_name(t)).c_str());
    std::remove(host_file(key_name(t)).c_str());
  }
  ASSERT_EQ(file_size(data_name(0)), -1);
  ASSERT_EQ(reopen(), DB_OK);
  rng_.seed(GetParam());
  model_ = Model{};
  serial_ = 0;
  find_owner_ = true;
  run_sequence(1500);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(db_close(), DB_OK);
  const std::vector<std::vector<unsigned char>> found = all_files();
  ASSERT_FALSE(literal[0].empty());
  for (std::size_t i = 0; i < literal.size(); ++i) EXPECT_EQ(literal[i], found[i]) << "file " << i;
}

INSTANTIATE_TEST_SUITE_P(Seeds, SetsModelTest, ::testing::Values(1u, 7u, 20240314u));

}  // namespace
