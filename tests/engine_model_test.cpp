// Long random sequences of store, modify, delete and walks over two record
// types with a character key and a numeric key each, checked step by step
// against a plain in-memory model of the key order (equal values in the
// order they were entered) and of slot reuse (most recently freed first).
// The keys are short-paged, so the runs split and free many pages and use
// far more pages than the cache holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/engine_state.h"
#include "engine/layout.h"
#include "tests/support/engine_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One record type: Id (unsigned 32, not keyed), a character key and a
// numeric key (key numbers 0 and 1).
struct TypeSpec {
  const char* record;
  const char* text_field;
  unsigned text_length;
  const char* number_field;
  std::uint8_t number_type;  // 0x20 double or 0x08 signed 32-bit
  unsigned number_length;
  unsigned data_length() const { return 4 + text_length + number_length; }
};

const TypeSpec kTypes[] = {
    {"M_ITEMS", "Name", 40, "Score", 0x20, 8},  // capacities 11 and 41
    {"N_CODES", "Code", 12, "Count", 0x08, 4},  // capacities 31 and 62
};

struct Record {
  std::uint32_t rn = 0;
  std::string text;  // as stored, with its letter case
  int number = 0;
};

// The order the keys must have, written independently of the engine.
int text_order(const std::string& a, const std::string& b) {
  for (std::size_t i = 0;; ++i) {
    const int ca = i < a.size() ? std::toupper(static_cast<unsigned char>(a[i])) : 0;
    const int cb = i < b.size() ? std::toupper(static_cast<unsigned char>(b[i])) : 0;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}
int number_order(int a, int b) { return (a > b) - (a < b); }

class Model {
 public:
  explicit Model(const TypeSpec& spec) : spec_(spec) {}

  Bytes data(std::uint32_t id) const { return encode(id, records_.at(id)); }
  Bytes encode(std::uint32_t id, const Record& r) const {
    Bytes d(spec_.data_length(), 0);
    engine::put32(d.data(), id);
    std::memcpy(d.data() + 4, r.text.data(),
                std::min<std::size_t>(r.text.size(), spec_.text_length));
    unsigned char* n = d.data() + 4 + spec_.text_length;
    if (spec_.number_type == 0x20) {
      const double v = r.number;
      std::uint64_t raw;
      std::memcpy(&raw, &v, 8);
      engine::put32(n, static_cast<std::uint32_t>(raw));
      engine::put32(n + 4, static_cast<std::uint32_t>(raw >> 32));
    } else {
      engine::put32(n, static_cast<std::uint32_t>(r.number));
    }
    return d;
  }
  Bytes text_value(const std::string& s) const {
    Bytes v(spec_.text_length, 0);
    std::memcpy(v.data(), s.data(), s.size());
    return v;
  }

  // RecordNumber the next store must get.
  std::uint32_t next_rn() const { return free_.empty() ? next_ : free_.back(); }

  void store(std::uint32_t id, const Record& r) {
    if (!free_.empty() && free_.back() == r.rn)
      free_.pop_back();
    else
      ++next_;
    records_[id] = r;
    insert(by_text_, id,
           [&](std::uint32_t o) { return text_order(records_.at(o).text, r.text) <= 0; });
    insert(by_number_, id,
           [&](std::uint32_t o) { return number_order(records_.at(o).number, r.number) <= 0; });
  }
  void modify(std::uint32_t id, const Record& now) {
    Record& r = records_.at(id);
    if (text_order(r.text, now.text) != 0) {
      erase(by_text_, id);
      insert(by_text_, id,
             [&](std::uint32_t o) { return text_order(records_.at(o).text, now.text) <= 0; });
    }
    if (number_order(r.number, now.number) != 0) {
      erase(by_number_, id);
      insert(by_number_, id,
             [&](std::uint32_t o) { return number_order(records_.at(o).number, now.number) <= 0; });
    }
    r.text = now.text;
    r.number = now.number;
  }
  void remove(std::uint32_t id) {
    free_.push_back(records_.at(id).rn);
    erase(by_text_, id);
    erase(by_number_, id);
    records_.erase(id);
  }

  const std::vector<std::uint32_t>& order(int key) const {
    return key == 0 ? by_text_ : by_number_;
  }
  const std::map<std::uint32_t, Record>& records() const { return records_; }
  const Record& record(std::uint32_t id) const { return records_.at(id); }

 private:
  // After every entry that orders at or before the new value.
  template <typename NotAfter>
  void insert(std::vector<std::uint32_t>& order, std::uint32_t id, NotAfter not_after) {
    std::size_t at = order.size();
    while (at > 0 && !not_after(order[at - 1])) --at;
    // Entries are sorted, so the first place from the end is the right one.
    order.insert(order.begin() + static_cast<long>(at), id);
  }
  static void erase(std::vector<std::uint32_t>& order, std::uint32_t id) {
    order.erase(std::find(order.begin(), order.end(), id));
  }

  const TypeSpec& spec_;
  std::map<std::uint32_t, Record> records_;
  std::vector<std::uint32_t> by_text_, by_number_;
  std::vector<std::uint32_t> free_;  // freed slots, most recent last
  std::uint32_t next_ = 1;
};

class EngineModelTest : public testing_support::EngineTest,
                        public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    tools::DictWriter dict;
    for (const TypeSpec& t : kTypes)
      dict.record(
          t.record,
          {{"Id", 0x88, 4, false, 0},
           {t.text_field, 0x01, static_cast<std::uint16_t>(t.text_length), true, 0},
           {t.number_field, t.number_type, static_cast<std::uint16_t>(t.number_length), true, 1}});
    ASSERT_EQ(open_db(dict), DB_OK);
  }

  static std::uint32_t id_of(const Bytes& d) { return engine::get32(d.data()); }
  static std::uint32_t current_rn(const TypeSpec& t) {
    std::array<unsigned char, 36> c{};
    EXPECT_EQ(db_get_currency(t.record, c.data()), DB_OK);
    return engine::currency::current(c.data());
  }
  static const char* field(const TypeSpec& t, int key) {
    return key == 0 ? t.text_field : t.number_field;
  }

  // A whole walk of one key in one direction equals the model's order.
  static void check_walk(const TypeSpec& t, const Model& m, int key, bool forward) {
    std::vector<std::uint32_t> seen;
    Bytes d(1024, 0);
    const char* f = field(t, key);
    DbStatus st =
        forward ? db_fetch_first(t.record, f, d.data()) : db_fetch_last(t.record, f, d.data());
    if (m.records().empty()) {
      ASSERT_EQ(st, DB_NOT_FOUND);
      return;
    }
    while (st == DB_OK && seen.size() <= m.records().size()) {
      seen.push_back(id_of(d));
      ASSERT_EQ(Bytes(d.begin(), d.begin() + t.data_length()), m.data(seen.back()));
      st = forward ? db_fetch_next(t.record, f, d.data()) : db_fetch_prev(t.record, f, d.data());
    }
    ASSERT_EQ(st, forward ? DB_NO_NEXT : DB_NO_PREV);
    std::vector<std::uint32_t> expected = m.order(key);
    if (!forward) std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(seen, expected) << t.record << " key " << key << (forward ? " forward" : " backward");
  }

  // The record of `id` made current by a search on its text and a walk
  // over the records that share the text; the walk must meet them in the
  // model's order.
  static void make_current(const TypeSpec& t, const Model& m, std::uint32_t id) {
    Bytes d(1024, 0);
    const Record& r = m.record(id);
    ASSERT_EQ(db_fetch_key(t.record, t.text_field, d.data(), m.text_value(r.text).data()), DB_OK);
    const std::vector<std::uint32_t>& order = m.order(0);
    std::size_t at = 0;
    while (text_order(m.record(order[at]).text, r.text) != 0) ++at;
    for (;;) {
      ASSERT_EQ(id_of(d), order[at]) << "equal values out of order";
      if (order[at] == id) break;
      ASSERT_EQ(db_fetch_next(t.record, t.text_field, d.data()), DB_OK);
      ++at;
    }
    ASSERT_EQ(current_rn(t), r.rn);
  }

  // Right after a store or a re-keying, key `key` stands on the record's
  // entry: its neighbours are the model's.
  static void check_neighbours(const TypeSpec& t, const Model& m, std::uint32_t id, int key) {
    const std::vector<std::uint32_t>& order = m.order(key);
    const std::size_t at =
        static_cast<std::size_t>(std::find(order.begin(), order.end(), id) - order.begin());
    Bytes d(1024, 0);
    const char* f = field(t, key);
    if (at + 1 < order.size()) {
      ASSERT_EQ(db_fetch_next(t.record, f, d.data()), DB_OK);
      ASSERT_EQ(id_of(d), order[at + 1]);
      ASSERT_EQ(db_fetch_prev(t.record, f, d.data()), DB_OK);
    } else {
      ASSERT_EQ(db_fetch_next(t.record, f, d.data()), DB_NO_NEXT);
    }
    ASSERT_EQ(db_fetch_current(t.record, d.data()), DB_OK);
    ASSERT_EQ(id_of(d), id);
    if (at > 0) {
      ASSERT_EQ(db_fetch_prev(t.record, f, d.data()), DB_OK);
      ASSERT_EQ(id_of(d), order[at - 1]);
    } else {
      ASSERT_EQ(db_fetch_prev(t.record, f, d.data()), DB_NO_PREV);
    }
  }
};

// Texts from a few stems in varying letter case, so that equal keys abound.
std::string random_text(std::mt19937& rng, unsigned max_length) {
  static const char* const stems[] = {"adams", "Baker", "CLARK", "dunn", "Ede", "f", "Gray"};
  std::string s = stems[rng() % 7];
  s += std::to_string(rng() % 25);
  for (char& c : s)
    if (rng() % 3 == 0)
      c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c)
                                                                        : std::tolower(c));
  if (s.size() > max_length) s.resize(max_length);
  return s;
}
std::string flip_case(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c)
                                                                      : std::tolower(c));
  return s;
}

TEST_P(EngineModelTest, RandomSequenceKeepsKeysAndSlotsInStep) {
  std::mt19937 rng(GetParam());
  std::vector<Model> models(std::begin(kTypes), std::end(kTypes));
  std::uint32_t next_id = 1;
  constexpr int kSteps = 2400;
  std::size_t peak_pages = 0;

  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int ti = static_cast<int>(rng() % 4 == 0);  // type 1 a quarter of the time
    const TypeSpec& t = kTypes[ti];
    Model& m = models[std::size_t(ti)];
    // Grow first, then shrink: the second half frees what the first built.
    const bool growing = step < kSteps / 2;
    const unsigned roll = rng() % 100;
    const unsigned store_share = growing ? 60 : 25;
    const unsigned delete_share = growing ? 15 : 55;

    if (m.records().empty() || roll < store_share) {
      Record r;
      r.text = random_text(rng, t.text_length);
      r.number = static_cast<int>(rng() % 60) - 20;
      r.rn = m.next_rn();
      const std::uint32_t id = next_id++;
      ASSERT_EQ(db_store(t.record, m.encode(id, r).data()), DB_OK);
      ASSERT_EQ(current_rn(t), r.rn) << "slots are reused most recently freed first";
      m.store(id, r);
      check_neighbours(t, m, id, static_cast<int>(rng() % 2));
    } else {
      auto it = m.records().begin();
      std::advance(it, static_cast<long>(rng() % m.records().size()));
      const std::uint32_t id = it->first;
      make_current(t, m, id);
      if (roll < store_share + delete_share) {
        ASSERT_EQ(db_delete(t.record), DB_OK);
        m.remove(id);
        ASSERT_EQ(current_rn(t), 0u);
        ASSERT_EQ(db_seek_next(t.record, t.number_field),
                  m.records().empty() ? DB_NOT_FOUND : DB_NO_CURRENCY);
      } else {
        Record now = m.record(id);
        switch (rng() % 4) {
          case 0:
            now.text = random_text(rng, t.text_length);
            break;
          case 1:
            now.number = static_cast<int>(rng() % 60) - 20;
            break;
          case 2:
            now.text = flip_case(now.text);
            break;  // no change of key
          default:
            now.text = random_text(rng, t.text_length);
            now.number = static_cast<int>(rng() % 60) - 20;
        }
        ASSERT_EQ(db_modify(t.record, m.encode(id, now).data()), DB_OK);
        m.modify(id, now);
        ASSERT_EQ(current_rn(t), now.rn);
        Bytes d(1024, 0);
        ASSERT_EQ(db_fetch_current(t.record, d.data()), DB_OK);
        ASSERT_EQ(Bytes(d.begin(), d.begin() + t.data_length()), m.encode(id, now));
      }
    }

    if (step % 97 == 0) {
      for (int k = 0; k < 2; ++k) {
        check_walk(t, m, k, true);
        check_walk(t, m, k, false);
      }
    }
    if (step % 500 == 499) {
      // Everything must survive a close and a fresh load.
      ASSERT_EQ(db_close(), DB_OK);
      ASSERT_EQ(reopen(), DB_OK);
    }
    if (::testing::Test::HasFatalFailure()) return;
    peak_pages = std::max<std::size_t>(peak_pages, engine::db().key_headers[0].next_page - 1u);
  }

  for (std::size_t ti = 0; ti < models.size(); ++ti)
    for (int k = 0; k < 2; ++k) {
      check_walk(kTypes[ti], models[ti], k, true);
      check_walk(kTypes[ti], models[ti], k, false);
    }
  // The run used far more pages than the cache holds and freed many again.
  EXPECT_GT(peak_pages, 40u);
  EXPECT_NE(engine::db().key_headers[0].free_page, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EngineModelTest, ::testing::Values(1u, 20240611u, 77777u));

}  // namespace
