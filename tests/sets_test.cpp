// Owner/member sets: connect (append and sorted insertion), disconnect,
// navigation along the chains, the owner fetch, the status orders, the
// repair of calls on members in the wrong state, and the release of a
// record's links when it is deleted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/layout.h"
#include "engine/record_slots.h"
#include "engine/sets.h"
#include "platform/dos.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/app_run.h"
#include "tests/support/engine_fixture.h"

namespace {

using engine::get16;
using engine::get32;
using testing_support::EngineTest;
using testing_support::under_trap;
using tools::DictWriter;

// The dictionary numbers record types in the order they are declared, so these names and the
// kOwnerType to kLoneType constants must stay in step with the record calls of sets_dictionary.
constexpr const char* OWNER = "A_OWNER";    // type 0, owns the sorted set
constexpr const char* MEMBER = "B_MEMBER";  // type 1, member of both sets
constexpr const char* LIST = "C_LIST";      // type 2, owns the unsorted set
constexpr const char* LONE = "D_LONE";      // type 3, in no set

// B_MEMBER belongs to A_OWNER (sorted on Value) and to C_LIST (unsorted):
// its MemberBlocks lie at 6 and 18, its data at 30.
DictWriter sets_dictionary() {
  // Record types must be declared in this order, which gives them types 0 to 3. The two set calls
  // have an order too: B_MEMBER's block for A_OWNER comes first, at 6, and the one for C_LIST
  // second, at 18. The last argument of the sorted set is the index of the sort field, 1 for
  // Value.
  DictWriter d;
  d.record(OWNER, {{"Name", 0x01, 12, true, 0}});
  d.record(MEMBER, {{"Tag", 0x01, 8, true, 0}, {"Value", 0x02, 2}});
  d.record(LIST, {{"Title", 0x01, 8, true, 0}});
  d.record(LONE, {{"Id", 0x82, 2, true, 0}});
  d.set(OWNER, MEMBER, true, 1);
  d.set(LIST, MEMBER);
  return d;
}

constexpr int kOwnerType = 0, kMemberType = 1, kListType = 2, kLoneType = 3;
// A member block holds three 32-bit links, 12 bytes, so the second block starts at 6 + 12 = 18 and
// the data at 18 + 12 = 30. An owner block holds just first and last. A further set on B_MEMBER
// would shift kMemberData.
constexpr unsigned kOwnerBlock = 6;   // in A_OWNER and C_LIST slots
constexpr unsigned kSortedBlock = 6;  // B_MEMBER's block for A_OWNER
constexpr unsigned kListBlock = 18;   // B_MEMBER's block for C_LIST
constexpr unsigned kMemberData = 30;

// A member block in slot order: owner at +0, prev at +4, next at +8. Zero stands for no record, so
// {0, 0, 0} is a member outside the set, and {o, 0, 0} the single member of owner o.
struct Links {
  RecordNumber owner, prev, next;
  bool operator==(const Links&) const = default;
};

// Lets a failed EXPECT_EQ print the three links by name; without it GoogleTest would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Links& l) {
  return os << "(owner " << l.owner << ", prev " << l.prev << ", next " << l.next << ")";
}

// One set as the tests name it.
struct SetName {
  const char* owner;
  int owner_type;
  // Offset of this set's block inside a B_MEMBER slot. The owner's block needs no such field,
  // since it lies at kOwnerBlock in both owner types.
  unsigned member_block;
  bool sorted;
};
const SetName kSorted{OWNER, kOwnerType, kSortedBlock, true};
const SetName kUnsorted{LIST, kListType, kListBlock, false};

// Fixture with an open, empty database of the four types. Its helpers look at a chain in two
// independent ways: slot_bytes, member_links, owner_links and chain read the links from the data
// file, while walk and fetched_values go through the db_ calls. Records are passed to the engine
// through the currencies, so the helpers change these and a test has to set its own again
// afterwards.
class SetsTest : public EngineTest {
 protected:
  // The base fixture is set up before the database is opened in it. A fatal failure here keeps the
  // test body from running.
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(open_db(sets_dictionary()), DB_OK);
  }

  // Stores a record whose whole data is one text field. The buffer starts as zeros and takes at
  // most length - 1 characters, so the text stays terminated: "SECOND" in 8 bytes leaves two
  // zeros. length must be the full data length of the record type. The store makes the new record
  // current, which is how its number is found; EXPECT is used because ASSERT can't stand in a
  // function that returns a value.
  static RecordNumber store_text(const char* record, const std::string& text, std::size_t length) {
    std::vector<unsigned char> data(length, 0);
    std::memcpy(data.data(), text.data(), std::min(text.size(), length - 1));
    EXPECT_EQ(db_store(record, data.data()), DB_OK);
    return current(record);
  }
  static RecordNumber add_owner(const std::string& name) { return store_text(OWNER, name, 12); }
  static RecordNumber add_list(const std::string& title) { return store_text(LIST, title, 8); }
  // Tag fills bytes 0 to 7, cut to 7 characters so that a zero ends it, and Value follows at 8. A
  // negative value is stored by its bit pattern, -7 as 0xFFF9, and must be cast back to a signed
  // type when read. The new member belongs to no set until it is connected.
  static RecordNumber add_member(const std::string& tag, std::int16_t value) {
    unsigned char data[10] = {};
    std::memcpy(data, tag.data(), std::min<std::size_t>(tag.size(), 7));
    engine::put16(data + 8, static_cast<std::uint16_t>(value));
    EXPECT_EQ(db_store(MEMBER, data), DB_OK);
    return current(MEMBER);
  }

  // Makes o and m current and connects (or disconnects) m.
  static DbStatus connect(const SetName& s, RecordNumber o, RecordNumber m) {
    // db_connect receives only the type names and takes the two records from the currencies, so
    // both have to be set before the call.
    make_current(s.owner, o);
    make_current(MEMBER, m);
    return db_connect(s.owner, MEMBER);
  }
  // Owner o need not be the one m is connected to; a test below passes another owner on purpose.
  static DbStatus disconnect(const SetName& s, RecordNumber o, RecordNumber m) {
    make_current(s.owner, o);
    make_current(MEMBER, m);
    return db_disconnect(s.owner, MEMBER);
  }

  // Slot n of type t as it lies in the data file after a commit.
  std::vector<unsigned char> slot_bytes(int t, RecordNumber n) {
    // The commit comes first because changes are held back until then and the file would still
    // show the old links. Reading a slot thus has a side effect: it commits whatever is pending.
    EXPECT_EQ(db_flush(), DB_OK);
    std::vector<unsigned char> file = file_bytes(data_name(t));
    // An empty result stands for a slot that can't be read: here the file is too short for its
    // 32-byte header, further down the slot would end beyond the file. The slot length is taken
    // from offset 20 of that header.
    if (file.size() < 32) return {};
    const unsigned length = get16(file.data() + 20);
    const std::size_t at = engine::slot::file_offset(n, length);
    if (at + length > file.size()) return {};
    return std::vector<unsigned char>(file.begin() + long(at), file.begin() + long(at + length));
  }
  // A slot that can't be read gives ~0u in each link. No expected value uses that number, so a
  // missing slot can't pass for an unconnected member, whose links are zero.
  Links member_links(const SetName& s, RecordNumber m) {
    std::vector<unsigned char> b = slot_bytes(kMemberType, m);
    if (b.empty()) return {~0u, ~0u, ~0u};
    const unsigned char* p = b.data() + s.member_block;
    return {get32(p), get32(p + 4), get32(p + 8)};
  }
  // First lies at offset 6 of the owner's slot and last at 10. Both are zero for an owner without
  // members, and ~0u if the slot can't be read.
  std::pair<RecordNumber, RecordNumber> owner_links(const SetName& s, RecordNumber o) {
    std::vector<unsigned char> b = slot_bytes(s.owner_type, o);
    if (b.empty()) return {~0u, ~0u};
    return {get32(b.data() + kOwnerBlock), get32(b.data() + kOwnerBlock + 4)};
  }

  // The chain of owner o as the slots hold it, checked link by link:
  // first to last, prev mirroring next, every member naming o.
  std::vector<RecordNumber> chain(const SetName& s, RecordNumber o) {
    std::vector<RecordNumber> out;
    auto [first, last] = owner_links(s, o);
    // First and last must be zero together: a chain with only one end would be broken.
    EXPECT_EQ(first == 0, last == 0) << "owner #" << o;
    RecordNumber prev = 0;
    // The walk stops after 100 members, so a cycle in the links ends in failed expectations and
    // not in an endless loop. Tests must therefore keep their chains shorter than that.
    for (RecordNumber m = first; m != 0 && out.size() < 100;) {
      Links l = member_links(s, m);
      EXPECT_EQ(l.owner, o) << "member #" << m;
      EXPECT_EQ(l.prev, prev) << "member #" << m;
      out.push_back(m);
      prev = m;
      m = l.next;
    }
    // After the loop prev is the last member visited. For m1, m2, m3 it went 0, m1, m2, m3 and
    // must equal the owner's last; for an empty chain both are 0.
    EXPECT_EQ(prev, last) << "owner #" << o << " last";
    return out;
  }

  // The members of owner o by navigation: first/next to 8, and last/prev
  // to 9, which must be the same list reversed.
  static std::vector<RecordNumber> walk(const SetName& s, RecordNumber o) {
    // Only the owner is made current, since the first and last calls start from it. The seeks then
    // move the B_MEMBER currency, so a caller that needs a certain member current has to set it
    // again.
    make_current(s.owner, o);
    std::vector<RecordNumber> forward, backward;
    DbStatus st = db_seek_member_first(s.owner, MEMBER);
    while (st == DB_OK && forward.size() < 100) {
      forward.push_back(current(MEMBER));
      st = db_seek_member_next(s.owner, MEMBER);
    }
    // An empty chain ends at the first call with 5, any other with 8 past its last member. If the
    // limit of 100 cut the loop short, the status is still DB_OK and this check reports the cycle.
    EXPECT_EQ(st, forward.empty() ? DB_NOT_FOUND : DB_NO_NEXT);
    st = db_seek_member_last(s.owner, MEMBER);
    while (st == DB_OK && backward.size() < 100) {
      // Each member found on the way back goes to the front, so backward ends up in chain order
      // and can be compared with forward directly.
      backward.insert(backward.begin(), current(MEMBER));
      st = db_seek_member_prev(s.owner, MEMBER);
    }
    EXPECT_EQ(st, backward.empty() ? DB_NOT_FOUND : DB_NO_PREV);
    EXPECT_EQ(forward, backward);
    return forward;
  }

  // Values of the members in chain order, by the fetch operations.
  static std::vector<std::int16_t> fetched_values(const SetName& s, RecordNumber o) {
    // The statuses aren't checked: an error just ends the loop, and the shorter list then fails
    // the caller's comparison. Value is read at offset 8, behind Tag, and cast so that -7 doesn't
    // come back as 65529.
    make_current(s.owner, o);
    std::vector<std::int16_t> out;
    unsigned char data[10];
    DbStatus st = db_fetch_member_first(s.owner, MEMBER, data);
    while (st == DB_OK && out.size() < 100) {
      out.push_back(static_cast<std::int16_t>(get16(data + 8)));
      st = db_fetch_member_next(s.owner, MEMBER, data);
    }
    return out;
  }

  // Slot writes that the call hands to the file layer (held there until
  // the commit).
  static long writes_during(const std::function<void()>& fn) {
    // The counter is taken before and after, so only the writes of fn count. They are writes
    // handed to the pager, which is why a call shows a number here although nothing has been
    // committed yet.
    const std::uint64_t before = engine::db().pager->TEST_counters().writes;
    fn();
    return long(engine::db().pager->TEST_counters().writes - before);
  }
};

// ---------------------------------------------------------------------------
// Connect.

TEST_F(SetsTest, ConnectToAnOwnerWithoutMembersMakesItFirstAndLast) {
  // Both sets take the same path here, because with no member to compare against, sorting has no
  // effect. The loop takes addresses so that s points at the shared constants.
  for (const SetName* s : {&kSorted, &kUnsorted}) {
    SCOPED_TRACE(s->owner);
    RecordNumber o = s->sorted ? add_owner("O") : add_list("L");
    RecordNumber m = add_member("M", 7);
    ASSERT_EQ(connect(*s, o, m), DB_OK);
    EXPECT_EQ(owner_links(*s, o), std::make_pair(m, m));
    EXPECT_EQ(member_links(*s, m), (Links{o, 0, 0}));
    // The other set's block stays empty.
    EXPECT_EQ(member_links(s->sorted ? kUnsorted : kSorted, m), (Links{0, 0, 0}));
    // The data is untouched.
    EXPECT_EQ(std::memcmp(slot_bytes(kMemberType, m).data() + kMemberData, "M", 2), 0);
  }
}

// Whole currencies are compared as bytes, so the key positions are covered as well as the record
// number. Callers depend on this: after a connect or disconnect they may go on from the same owner
// and member.
TEST_F(SetsTest, ConnectLeavesEveryCurrencyAsItWas) {
  RecordNumber o = add_owner("O");
  RecordNumber m = add_member("M", 1);
  make_current(OWNER, o);
  make_current(MEMBER, m);
  unsigned char before_o[DB_CURRENCY_SIZE], before_m[DB_CURRENCY_SIZE];
  unsigned char after_o[DB_CURRENCY_SIZE], after_m[DB_CURRENCY_SIZE];
  ASSERT_EQ(db_get_currency(OWNER, before_o), DB_OK);
  ASSERT_EQ(db_get_currency(MEMBER, before_m), DB_OK);
  ASSERT_EQ(db_connect(OWNER, MEMBER), DB_OK);
  ASSERT_EQ(db_disconnect(OWNER, MEMBER), DB_OK);
  ASSERT_EQ(db_get_currency(OWNER, after_o), DB_OK);
  ASSERT_EQ(db_get_currency(MEMBER, after_m), DB_OK);
  EXPECT_EQ(std::memcmp(before_o, after_o, DB_CURRENCY_SIZE), 0);
  EXPECT_EQ(std::memcmp(before_m, after_m, DB_CURRENCY_SIZE), 0);
}

TEST_F(SetsTest, UnsortedSetAppendsInOrderOfConnection) {
  RecordNumber o = add_list("L");
  // Values in falling order: an unsorted set must not sort them.
  RecordNumber m1 = add_member("M1", 30);
  RecordNumber m2 = add_member("M2", 20);
  RecordNumber m3 = add_member("M3", 10);
  for (RecordNumber m : {m1, m2, m3}) ASSERT_EQ(connect(kUnsorted, o, m), DB_OK);
  // The order is checked twice, by the links in the file and by navigation, so an error in one
  // reading can't hide behind the other.
  EXPECT_EQ(chain(kUnsorted, o), (std::vector<RecordNumber>{m1, m2, m3}));
  EXPECT_EQ(walk(kUnsorted, o), (std::vector<RecordNumber>{m1, m2, m3}));
  EXPECT_EQ(member_links(kUnsorted, m2), (Links{o, m1, m3}));
}

TEST_F(SetsTest, SortedSetPlacesNewMembersAfterEqualAndLowerValues) {
  RecordNumber o = add_owner("O");
  // Connected out of order; the chain holds 10, 20a, 20b, 30.
  RecordNumber m20a = add_member("20a", 20);
  RecordNumber m10 = add_member("10", 10);
  RecordNumber m30 = add_member("30", 30);
  RecordNumber m20b = add_member("20b", 20);
  for (RecordNumber m : {m20a, m10, m30, m20b}) ASSERT_EQ(connect(kSorted, o, m), DB_OK);
  ASSERT_EQ(chain(kSorted, o), (std::vector<RecordNumber>{m10, m20a, m20b, m30}));

  // Positions count the members inserted by earlier cases. 20c goes behind 20a and 20b to index 3,
  // 5 goes to the front, and 40 then lands behind six members. -7 shows that Value is compared as
  // signed: read as unsigned it would be 65529 and go last.
  struct Case {
    const char* tag;
    std::int16_t value;
    std::size_t position;  // where it lands in the chain
  } cases[] = {{"20c", 20, 3}, {"5", 5, 0}, {"40", 40, 6}, {"-7", -7, 0}};
  std::vector<RecordNumber> expected = {m10, m20a, m20b, m30};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    RecordNumber m = add_member(c.tag, c.value);
    ASSERT_EQ(connect(kSorted, o, m), DB_OK);
    expected.insert(expected.begin() + long(c.position), m);
    EXPECT_EQ(chain(kSorted, o), expected);
    EXPECT_EQ(walk(kSorted, o), expected);
  }
  EXPECT_EQ(fetched_values(kSorted, o), (std::vector<std::int16_t>{-7, 5, 10, 20, 20, 20, 30, 40}));
}

// The slots of a sorted insertion reach the files together at the commit:
// a commit that fails at any of its writes leaves none of them changed, one
// that completes all of them.
TEST_F(SetsTest, SortedInsertionReachesTheFilesWholeOrNotAtAll) {
  // The slots an insertion can write. With a chain of a (10) and b (30), P is a, the member before
  // the new one. X is the neighbour the place was found at: a for 5, b for 20 and for 40. O is the
  // owner and M the new member.
  enum Slot { P, X, O, M };
  struct Case {
    const char* name;
    std::int16_t value;       // of the new member, between 10 and 30
    std::vector<Slot> order;  // the slots the call writes
  } cases[] = {
      {"between", 20, {P, X, O, M}},  // O unchanged but written
      {"first", 5, {X, O, M}},
      {"last", 40, {X, O, M}},
  };
  for (const Case& c : cases) {
    // Round 0 lets the commit succeed; round n makes its n-th write fail. The case between two
    // members has four writes and so five rounds, the others three writes and four rounds.
    for (std::size_t fail = 0; fail <= c.order.size(); ++fail) {
      SCOPED_TRACE(std::string(c.name) + " commit write " + std::to_string(fail) + " fails");
      RecordNumber o = add_owner("O");
      RecordNumber a = add_member("A", 10), b = add_member("B", 30);
      ASSERT_EQ(connect(kSorted, o, a), DB_OK);
      ASSERT_EQ(connect(kSorted, o, b), DB_OK);
      RecordNumber m = add_member("M", c.value);
      make_current(OWNER, o);
      make_current(MEMBER, m);
      // Commits the stores and the first two connections, so that the commit under test contains
      // just the slots of the one insertion.
      ASSERT_EQ(db_flush(), DB_OK);
      // The call itself succeeds in every round, since its writes are held until the commit. The
      // fault is armed only afterwards, and the reset before it makes the count begin with the
      // commit's first write.
      EXPECT_EQ(db_connect(OWNER, MEMBER), DB_OK);
      dos::fault::reset();
      if (fail > 0) dos::fault::arm(dos::fault::Op::Write, int(fail));
      EXPECT_EQ(db_flush(), fail > 0 ? DB_IO_ERROR : DB_OK);
      // The fault has to be gone before the slots are read, because slot_bytes commits again and
      // expects DB_OK. That second commit must not bring back the changes of the failed one.
      dos::fault::reset();

      // Which slots show the new member on disk.
      const RecordNumber x = c.value < 10 ? a : b;
      // Each entry tells whether the file shows the new member in that slot. For 5, a.prev and the
      // owner's first become m; for 40, b.next and the owner's last; for 20, a.next and b.prev.
      // Entries that the case doesn't list in order aren't checked.
      std::vector<bool> changed(4, false);
      changed[P] = member_links(kSorted, a).next == m;
      changed[X] =
          c.value > 30 ? member_links(kSorted, x).next == m : member_links(kSorted, x).prev == m;
      auto [first, last] = owner_links(kSorted, o);
      changed[O] = first == m || last == m;
      changed[M] = member_links(kSorted, m).owner == o;
      for (std::size_t i = 0; i < c.order.size(); ++i) {
        // A member between a and b leaves first and last as they were, so the owner's slot can't
        // show whether its write arrived.
        if (c.order[i] == O && c.value == 20) continue;  // same bytes either way
        EXPECT_EQ(changed[c.order[i]], fail == 0) << "slot " << i + 1;
      }
      // Each round needs an empty database, so the data and key files of all four types are
      // removed. They have to be closed before that, and reopening starts afresh.
      ASSERT_EQ(db_close(), DB_OK);
      for (int t = 0; t < 4; ++t) {
        std::filesystem::remove(host_file(data_name(t)));
        std::filesystem::remove(host_file(key_name(t)));
      }
      ASSERT_EQ(reopen(), DB_OK);
    }
  }
}

TEST_F(SetsTest, SortedInsertionCountsItsWrites) {
  // Before the first: X, owner, member.  Between two: P, X, owner (unchanged
  // but written), member.  After the last: X, owner, member.
  RecordNumber o = add_owner("O");
  RecordNumber a = add_member("A", 10);
  RecordNumber b = add_member("B", 30);
  ASSERT_EQ(connect(kSorted, o, a), DB_OK);
  ASSERT_EQ(connect(kSorted, o, b), DB_OK);
  struct Case {
    std::int16_t value;
    long writes;
  } cases[] = {{5, 3}, {20, 4}, {40, 3}};
  // The chain keeps growing, but each value still meets its case: 5 goes before 10, 20 between 10
  // and 30, and 40 behind 30.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RecordNumber m = add_member("M", c.value);
    make_current(OWNER, o);
    make_current(MEMBER, m);
    ASSERT_EQ(db_flush(), DB_OK);
    EXPECT_EQ(writes_during([] { EXPECT_EQ(db_connect(OWNER, MEMBER), DB_OK); }), c.writes);
  }
  EXPECT_EQ(fetched_values(kSorted, o), (std::vector<std::int16_t>{5, 10, 20, 30, 40}));
}

// ---------------------------------------------------------------------------
// Disconnect.

TEST_F(SetsTest, DisconnectUnlinksTheMiddleFirstLastAndOnlyMember) {
  struct Case {
    const char* name;
    std::vector<int> members;  // indexes of members connected
    int removed;
    long writes;  // neighbours, owner when it changes, member
    bool owner_written;
  } cases[] = {
      {"middle", {0, 1, 2}, 1, 3, false},
      {"first", {0, 1, 2}, 0, 3, true},
      {"last", {0, 1, 2}, 2, 3, true},
      {"only", {0}, 0, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordNumber o = add_list(c.name);
    std::vector<RecordNumber> ms;
    for (int i : c.members) {
      ms.push_back(add_member("M" + std::to_string(i), std::int16_t(i)));
      ASSERT_EQ(connect(kUnsorted, o, ms.back()), DB_OK);
    }
    // removed is an index into the chain as connected, so 1 is a middle member only in the list of
    // three.
    const RecordNumber gone = ms[std::size_t(c.removed)];
    make_current(LIST, o);
    make_current(MEMBER, gone);
    ASSERT_EQ(db_flush(), DB_OK);
    const long writes = writes_during([] { EXPECT_EQ(db_disconnect(LIST, MEMBER), DB_OK); });
    EXPECT_EQ(writes, c.writes);
    // Every write but the owner's changes a neighbour or the member, so the
    // count shows whether the owner was written.
    const long neighbours = long(c.members.size()) > 1 ? (c.removed == 1 ? 2 : 1) : 0;
    // For the middle member 3 - 2 - 1 = 0, so the owner wasn't written: its first and last stay
    // the same. For the first or last 3 - 1 - 1 = 1, and for the only member 2 - 0 - 1 = 1.
    EXPECT_EQ(writes - neighbours - 1 == 1, c.owner_written);

    ms.erase(ms.begin() + c.removed);
    EXPECT_EQ(chain(kUnsorted, o), ms);
    EXPECT_EQ(walk(kUnsorted, o), ms);
    EXPECT_EQ(member_links(kUnsorted, gone), (Links{0, 0, 0}));
    if (ms.empty()) {
      EXPECT_EQ(owner_links(kUnsorted, o), std::make_pair(0u, 0u));
    }

    unsigned char data[12];
    make_current(MEMBER, gone);
    EXPECT_EQ(db_fetch_owner(LIST, MEMBER, data), DB_NO_OWNER);
  }
}

TEST_F(SetsTest, MembersOfTwoSetsKeepTheirChainsApart) {
  // The values run against the order of connection, so the two chains must differ: b, a by Value
  // in the sorted set and a, b in the unsorted one. If one set used the other's block in the slot,
  // the two chains couldn't both come out right.
  RecordNumber o = add_owner("O");
  RecordNumber l = add_list("L");
  RecordNumber a = add_member("A", 2);
  RecordNumber b = add_member("B", 1);
  for (RecordNumber m : {a, b}) {
    ASSERT_EQ(connect(kSorted, o, m), DB_OK);
    ASSERT_EQ(connect(kUnsorted, l, m), DB_OK);
  }
  EXPECT_EQ(chain(kSorted, o), (std::vector<RecordNumber>{b, a}));
  EXPECT_EQ(chain(kUnsorted, l), (std::vector<RecordNumber>{a, b}));
  ASSERT_EQ(disconnect(kUnsorted, l, a), DB_OK);
  EXPECT_EQ(chain(kSorted, o), (std::vector<RecordNumber>{b, a}));
  EXPECT_EQ(chain(kUnsorted, l), (std::vector<RecordNumber>{b}));
}

// ---------------------------------------------------------------------------
// Status orders.

struct OpCase {
  // More than a label for messages: the currency test compares it with "fetch_owner" to leave out
  // the one operation that needs no owner currency.
  const char* name;
  std::function<DbStatus(const char*, const char*)> call;
  bool opens_before_currency;  // 19-26 open the data files before 7
  // False for the first and last operations, which start from the owner and don't look at a
  // current member.
  bool needs_member_currency;
};

// data is static so that the lambdas can use it without capturing it. The fetches share it and the
// status tests ignore its contents; 64 bytes are more than any record of this dictionary needs.
std::vector<OpCase> set_operations() {
  static unsigned char data[64];
  return {
      {"seek_member_first", [](const char* o, const char* m) { return db_seek_member_first(o, m); },
       true, false},
      {"seek_member_last", [](const char* o, const char* m) { return db_seek_member_last(o, m); },
       true, false},
      {"seek_member_next", [](const char* o, const char* m) { return db_seek_member_next(o, m); },
       true, true},
      {"seek_member_prev", [](const char* o, const char* m) { return db_seek_member_prev(o, m); },
       true, true},
      {"fetch_member_first",
       [](const char* o, const char* m) { return db_fetch_member_first(o, m, data); }, true, false},
      {"fetch_member_last",
       [](const char* o, const char* m) { return db_fetch_member_last(o, m, data); }, true, false},
      {"fetch_member_next",
       [](const char* o, const char* m) { return db_fetch_member_next(o, m, data); }, true, true},
      {"fetch_member_prev",
       [](const char* o, const char* m) { return db_fetch_member_prev(o, m, data); }, true, true},
      {"fetch_owner", [](const char* o, const char* m) { return db_fetch_owner(o, m, data); },
       false, true},
      {"connect", [](const char* o, const char* m) { return db_connect(o, m); }, false, true},
      {"disconnect", [](const char* o, const char* m) { return db_disconnect(o, m); }, false, true},
  };
}

TEST_F(SetsTest, NamesAreCheckedOwnerThenSetThenMember) {
  struct Names {
    const char* owner;
    const char* member;
    DbStatus status;
  } names[] = {
      {"NOPE", MEMBER, DB_BAD_RECORD},     // owner is no record type
      {"NOPE", "NOPE", DB_BAD_RECORD},     // the owner is tested first
      {OWNER, "NOPE", DB_BAD_SET},         // member no record type: 3, not 1
      {OWNER, LIST, DB_BAD_SET},           // a record type, but not A's member
      {LONE, MEMBER, DB_BAD_SET},          // the owner owns no set at all
      {MEMBER, OWNER, DB_BAD_SET},         // owner and member swapped
      {"a_owner", MEMBER, DB_BAD_RECORD},  // names match exactly
  };
  // No currency is set, so a call that wrongly accepted a pair of names would answer 7 and not the
  // expected status.
  for (const OpCase& op : set_operations())
    for (const Names& n : names) {
      SCOPED_TRACE(std::string(op.name) + " " + n.owner + "/" + n.member);
      EXPECT_EQ(op.call(n.owner, n.member), n.status);
    }
  // Nothing was opened or created.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(file_size(data_name(t)), -1) << t;
}

TEST_F(SetsTest, OwnerTypeWithoutTheSetOnTheMemberSideGives3) {
  // A dictionary that declares A_OWNER -> B_MEMBER on the owner side only:
  // B_MEMBER's OwnerRef chain is cut to its second entry (C_LIST).
  ASSERT_EQ(db_close(), DB_OK);
  std::vector<unsigned char> b = sets_dictionary().bytes();
  // Descriptors of 46 bytes follow the first 128 bytes, so the one of type 1, B_MEMBER, starts at
  // 128 + 46 = 174.
  const std::size_t member_desc = 128 + 46 * 1;
  // Guards the patch: if the descriptor lay elsewhere or B_MEMBER had another number of owners,
  // the test would stop here and not alter unrelated bytes.
  ASSERT_EQ(get16(&b[member_desc + 2]), 2);  // owner_ref_count
  // The start index moves on by one and the count drops from 2 to 1, so only the C_LIST entry is
  // left. The owner side of the dictionary keeps its entry for the set.
  engine::put16(&b[member_desc + 0], std::uint16_t(get16(&b[member_desc + 0]) + 1));
  engine::put16(&b[member_desc + 2], 1);
  ASSERT_EQ(open_raw(b), DB_OK);
  for (const OpCase& op : set_operations()) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(OWNER, MEMBER), DB_BAD_SET);
    // The set that was left alone still passes the name checks and gets as far as the missing
    // currency. This shows that the patch cut out just the one reference.
    EXPECT_EQ(op.call(LIST, MEMBER), DB_NO_CURRENCY);
  }
}

TEST_F(SetsTest, MissingCurrencyGives7AfterTheNamesAndBeforeFilesWhereDue) {
  for (const OpCase& op : set_operations()) {
    SCOPED_TRACE(op.name);
    // Every operation starts with both data files gone and no currency, so the file sizes
    // afterwards tell what this one operation opened. Removing a file that doesn't exist yet is no
    // error for std::filesystem::remove.
    ASSERT_EQ(db_close(), DB_OK);
    std::filesystem::remove(host_file(data_name(kOwnerType)));
    std::filesystem::remove(host_file(data_name(kMemberType)));
    ASSERT_EQ(reopen(), DB_OK);
    // An opened data file is created with its 32-byte header and nothing more; -1 means that there
    // is no file.
    const long opened = op.opens_before_currency ? 32 : -1;

    // No currency at all.
    EXPECT_EQ(op.call(OWNER, MEMBER), DB_NO_CURRENCY);
    EXPECT_EQ(file_size(data_name(kOwnerType)), opened);
    EXPECT_EQ(file_size(data_name(kMemberType)), opened);
    // The owner current, not the member.
    if (op.needs_member_currency) {
      // No owner is stored, so record 1 doesn't exist. The number only has to be non-zero, because
      // the call must give up on the missing member before it reads any slot.
      make_current(OWNER, 1);
      EXPECT_EQ(op.call(OWNER, MEMBER), DB_NO_CURRENCY);
      EXPECT_EQ(file_size(data_name(kMemberType)), opened);
      make_current(OWNER, 0);
    }
    // The member current, not the owner (db_fetch_owner needs none).
    if (std::string(op.name) != "fetch_owner") {
      make_current(MEMBER, 1);
      EXPECT_EQ(op.call(OWNER, MEMBER), DB_NO_CURRENCY);
      EXPECT_EQ(file_size(data_name(kOwnerType)), opened);
    }
  }
}

// ---------------------------------------------------------------------------
// Navigation and owner fetch.

TEST_F(SetsTest, OwnerWithoutMembersGives5AndKeepsTheMemberCurrency) {
  RecordNumber o = add_owner("O");
  RecordNumber m = add_member("M", 1);
  make_current(OWNER, o);
  make_current(MEMBER, m);
  // The 0x55 in the first byte is a marker: a fetch that fails must leave the caller's buffer
  // alone.
  unsigned char data[10] = {0x55};
  EXPECT_EQ(db_seek_member_first(OWNER, MEMBER), DB_NOT_FOUND);
  EXPECT_EQ(db_seek_member_last(OWNER, MEMBER), DB_NOT_FOUND);
  EXPECT_EQ(db_fetch_member_first(OWNER, MEMBER, data), DB_NOT_FOUND);
  EXPECT_EQ(db_fetch_member_last(OWNER, MEMBER, data), DB_NOT_FOUND);
  EXPECT_EQ(data[0], 0x55);
  EXPECT_EQ(current(MEMBER), m);
}

TEST_F(SetsTest, NextAndPreviousOfAnUnconnectedMemberGive8And9) {
  RecordNumber o = add_owner("O");
  RecordNumber m = add_member("M", 1);
  // The owner is made current although the member isn't connected to it, since without an owner
  // the calls would answer 7. The zero links of an unconnected member then give the same statuses
  // as the two ends of a chain.
  make_current(OWNER, o);
  make_current(MEMBER, m);
  unsigned char data[10] = {0x55};
  EXPECT_EQ(db_seek_member_next(OWNER, MEMBER), DB_NO_NEXT);
  EXPECT_EQ(db_seek_member_prev(OWNER, MEMBER), DB_NO_PREV);
  EXPECT_EQ(db_fetch_member_next(OWNER, MEMBER, data), DB_NO_NEXT);
  EXPECT_EQ(db_fetch_member_prev(OWNER, MEMBER, data), DB_NO_PREV);
  EXPECT_EQ(data[0], 0x55);
  EXPECT_EQ(current(MEMBER), m);
}

TEST_F(SetsTest, NextAndPreviousFollowTheMembersOwnChain) {
  RecordNumber o1 = add_list("L1");
  RecordNumber o2 = add_list("L2");
  RecordNumber a = add_member("A", 1), b = add_member("B", 2);
  RecordNumber c = add_member("C", 3), d = add_member("D", 4);
  for (RecordNumber m : {a, b}) ASSERT_EQ(connect(kUnsorted, o1, m), DB_OK);
  for (RecordNumber m : {c, d}) ASSERT_EQ(connect(kUnsorted, o2, m), DB_OK);
  // Owner o1 current, member c (on o2's chain) current: next gives d.
  make_current(LIST, o1);
  make_current(MEMBER, c);
  unsigned char data[10] = {};
  // The owner must be current but needn't be the member's: the step follows c's own next link and
  // leaves o1 current.
  ASSERT_EQ(db_fetch_member_next(LIST, MEMBER, data), DB_OK);
  EXPECT_EQ(current(MEMBER), d);
  EXPECT_EQ(data[0], 'D');
  ASSERT_EQ(db_fetch_member_prev(LIST, MEMBER, data), DB_OK);
  EXPECT_EQ(current(MEMBER), c);
  EXPECT_EQ(data[0], 'C');
  EXPECT_EQ(current(LIST), o1);
}

TEST_F(SetsTest, FetchMemberNextWithoutOwnerCurrencyGives7) {
  RecordNumber o = add_list("L");
  RecordNumber a = add_member("A", 1), b = add_member("B", 2);
  for (RecordNumber m : {a, b}) ASSERT_EQ(connect(kUnsorted, o, m), DB_OK);
  // The chain is intact and a has a next member, so 7 can only come from the missing owner.
  make_current(LIST, 0);
  make_current(MEMBER, a);
  unsigned char data[10] = {0x55};
  EXPECT_EQ(db_fetch_member_next(LIST, MEMBER, data), DB_NO_CURRENCY);
  EXPECT_EQ(data[0], 0x55);
  EXPECT_EQ(current(MEMBER), a);
}

TEST_F(SetsTest, SetNavigationMovesNeitherTheOwnerNorAnyKeyPosition) {
  RecordNumber o = add_list("L");
  RecordNumber a = add_member("A", 1), b = add_member("B", 2), c = add_member("C", 3);
  for (RecordNumber m : {a, b, c}) ASSERT_EQ(connect(kUnsorted, o, m), DB_OK);
  unsigned char data[10];
  ASSERT_EQ(db_fetch_first(MEMBER, "Tag", data), DB_OK);  // key on A
  make_current(LIST, o);
  unsigned char owner_before[DB_CURRENCY_SIZE], member_before[DB_CURRENCY_SIZE];
  unsigned char owner_after[DB_CURRENCY_SIZE], member_after[DB_CURRENCY_SIZE];
  ASSERT_EQ(db_get_currency(LIST, owner_before), DB_OK);
  ASSERT_EQ(db_get_currency(MEMBER, member_before), DB_OK);
  // Jumps to C while the key position stays on A. The two must differ here, or the key step at the
  // end couldn't show which of them it starts from.
  ASSERT_EQ(db_fetch_member_last(LIST, MEMBER, data), DB_OK);
  EXPECT_EQ(data[0], 'C');
  ASSERT_EQ(db_get_currency(LIST, owner_after), DB_OK);
  ASSERT_EQ(db_get_currency(MEMBER, member_after), DB_OK);
  EXPECT_EQ(std::memcmp(owner_before, owner_after, DB_CURRENCY_SIZE), 0);
  EXPECT_EQ(std::memcmp(member_before, member_after, 32), 0);  // key positions
  // A currency keeps its key positions in the first 32 bytes and the record number behind them, so
  // only this part may change.
  EXPECT_EQ(get32(member_after + 32), c);
  // A key step goes on from the key's own position (A), not from B.
  ASSERT_EQ(db_fetch_next(MEMBER, "Tag", data), DB_OK);
  EXPECT_EQ(data[0], 'B');
}

TEST_F(SetsTest, FetchOwnerNeedsNoOwnerCurrencyAndMakesTheOwnerCurrent) {
  RecordNumber o1 = add_list("FIRST");
  RecordNumber o2 = add_list("SECOND");
  RecordNumber a = add_member("A", 1), b = add_member("B", 2);
  ASSERT_EQ(connect(kUnsorted, o1, a), DB_OK);
  ASSERT_EQ(connect(kUnsorted, o2, b), DB_OK);
  // With two lists and no current owner, the right answer can come only from the owner link of b.
  make_current(LIST, 0);
  make_current(MEMBER, b);
  unsigned char data[8] = {};
  ASSERT_EQ(db_fetch_owner(LIST, MEMBER, data), DB_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(data), "SECOND");
  EXPECT_EQ(current(LIST), o2);
  EXPECT_EQ(current(MEMBER), b);
  // The following disconnect acts on that owner.
  ASSERT_EQ(db_disconnect(LIST, MEMBER), DB_OK);
  EXPECT_EQ(chain(kUnsorted, o2), std::vector<RecordNumber>{});
  EXPECT_EQ(chain(kUnsorted, o1), std::vector<RecordNumber>{a});
}

TEST_F(SetsTest, FetchOwnerOfANeverConnectedMemberGives11) {
  RecordNumber o = add_list("L");
  RecordNumber m = add_member("M", 1);
  make_current(LIST, o);
  make_current(MEMBER, m);
  // Twelve bytes, because the last call fetches an A_OWNER record, whose data is longer than the 8
  // bytes of C_LIST.
  unsigned char data[12] = {0x55};
  EXPECT_EQ(db_fetch_owner(LIST, MEMBER, data), DB_NO_OWNER);
  EXPECT_EQ(data[0], 0x55);
  EXPECT_EQ(current(LIST), o);
  // Connected in the other set only: still no owner in this one.
  make_current(OWNER, add_owner("O"));
  make_current(MEMBER, m);
  ASSERT_EQ(db_connect(OWNER, MEMBER), DB_OK);
  EXPECT_EQ(db_fetch_owner(LIST, MEMBER, data), DB_NO_OWNER);
  EXPECT_EQ(db_fetch_owner(OWNER, MEMBER, data), DB_OK);
}

// ---------------------------------------------------------------------------
// Calls on members in the wrong state are repaired.

TEST_F(SetsTest, ConnectOfAConnectedMemberMovesItToTheNewOwner) {
  RecordNumber o1 = add_list("L1"), o2 = add_list("L2");
  RecordNumber a = add_member("A", 1), b = add_member("B", 2), c = add_member("C", 3);
  for (RecordNumber m : {a, b, c}) ASSERT_EQ(connect(kUnsorted, o1, m), DB_OK);
  RecordNumber d = add_member("D", 4);
  ASSERT_EQ(connect(kUnsorted, o2, d), DB_OK);

  // A connect of a connected member has the effect of a disconnect followed by a connect. That is
  // why connecting d again to its own owner turns d, b into b, d and doesn't leave the chain as it
  // is.
  ASSERT_EQ(connect(kUnsorted, o2, b), DB_OK);  // b leaves o1
  EXPECT_EQ(chain(kUnsorted, o1), (std::vector<RecordNumber>{a, c}));
  EXPECT_EQ(chain(kUnsorted, o2), (std::vector<RecordNumber>{d, b}));
  ASSERT_EQ(connect(kUnsorted, o2, d), DB_OK);  // again to its own owner
  EXPECT_EQ(chain(kUnsorted, o2), (std::vector<RecordNumber>{b, d}));
  ASSERT_EQ(connect(kUnsorted, o1, a), DB_OK);  // the first of o1 goes last
  EXPECT_EQ(chain(kUnsorted, o1), (std::vector<RecordNumber>{c, a}));
}

TEST_F(SetsTest, ConnectOfAConnectedMemberOfASortedSetResorts) {
  RecordNumber o1 = add_owner("O1"), o2 = add_owner("O2");
  RecordNumber a = add_member("A", 10), b = add_member("B", 20), c = add_member("C", 30);
  for (RecordNumber m : {a, b, c}) ASSERT_EQ(connect(kSorted, o1, m), DB_OK);
  // Without a, the chain is 20, 30, and sorting puts 10 back in front. An unsorted set would have
  // moved it to the end.
  ASSERT_EQ(connect(kSorted, o1, a), DB_OK);  // leaves and comes back first
  EXPECT_EQ(chain(kSorted, o1), (std::vector<RecordNumber>{a, b, c}));
  ASSERT_EQ(connect(kSorted, o2, c), DB_OK);
  EXPECT_EQ(chain(kSorted, o1), (std::vector<RecordNumber>{a, b}));
  EXPECT_EQ(chain(kSorted, o2), (std::vector<RecordNumber>{c}));
}

TEST_F(SetsTest, DisconnectOfAnUnconnectedMemberWritesNothing) {
  RecordNumber o = add_list("L");
  RecordNumber a = add_member("A", 1);
  ASSERT_EQ(connect(kUnsorted, o, a), DB_OK);
  RecordNumber m = add_member("M", 2);
  make_current(LIST, o);
  make_current(MEMBER, m);
  ASSERT_EQ(db_flush(), DB_OK);
  // Zero writes also means that neither the current owner nor the member is written back
  // unchanged.
  EXPECT_EQ(writes_during([] { EXPECT_EQ(db_disconnect(LIST, MEMBER), DB_OK); }), 0);
  EXPECT_EQ(chain(kUnsorted, o), std::vector<RecordNumber>{a});
}

TEST_F(SetsTest, DisconnectFromAnotherOwnerUnlinksItFromItsRealChain) {
  RecordNumber o1 = add_list("L1"), o2 = add_list("L2");
  RecordNumber a = add_member("A", 1), b = add_member("B", 2), c = add_member("C", 3);
  for (RecordNumber m : {a, b}) ASSERT_EQ(connect(kUnsorted, o1, m), DB_OK);
  ASSERT_EQ(connect(kUnsorted, o2, c), DB_OK);
  // b is removed first as the last of a, b, then a as the only one left, so the real owner's slot
  // must change both times although o2 is the current one.
  for (RecordNumber m : {b, a}) {
    ASSERT_EQ(disconnect(kUnsorted, o2, m), DB_OK);  // o2 is current, m is o1's
    EXPECT_EQ(member_links(kUnsorted, m), (Links{0, 0, 0}));
    EXPECT_EQ(chain(kUnsorted, o2), std::vector<RecordNumber>{c});
  }
  EXPECT_EQ(chain(kUnsorted, o1), std::vector<RecordNumber>{});
}

// ---------------------------------------------------------------------------
// Deletion releases the record's links.

TEST_F(SetsTest, DeletingAConnectedMemberUnlinksItFromEverySet) {
  RecordNumber o = add_owner("O"), l = add_list("L");
  RecordNumber a = add_member("A", 1), b = add_member("B", 2), c = add_member("C", 3);
  for (RecordNumber m : {a, b, c}) {
    ASSERT_EQ(connect(kSorted, o, m), DB_OK);
    ASSERT_EQ(connect(kUnsorted, l, m), DB_OK);
  }
  // b is in the middle of both chains, so the deletion has to join a and c in each set.
  make_current(MEMBER, b);
  ASSERT_EQ(db_delete(MEMBER), DB_OK);
  EXPECT_EQ(chain(kSorted, o), (std::vector<RecordNumber>{a, c}));
  EXPECT_EQ(chain(kUnsorted, l), (std::vector<RecordNumber>{a, c}));
  EXPECT_EQ(walk(kSorted, o), (std::vector<RecordNumber>{a, c}));
  // The freed slot is reused with empty blocks.
  EXPECT_EQ(add_member("N", 9), b);
  EXPECT_EQ(member_links(kSorted, b), (Links{0, 0, 0}));
  EXPECT_EQ(member_links(kUnsorted, b), (Links{0, 0, 0}));
}

TEST_F(SetsTest, DeletingAnOwnerReleasesItsMembers) {
  RecordNumber o1 = add_list("L1"), o2 = add_list("L2");
  RecordNumber a = add_member("A", 1), b = add_member("B", 2), c = add_member("C", 3);
  for (RecordNumber m : {a, b}) ASSERT_EQ(connect(kUnsorted, o1, m), DB_OK);
  ASSERT_EQ(connect(kUnsorted, o2, c), DB_OK);
  // The deletion acts on the current record. The members themselves stay stored; only their links
  // to this owner are cleared.
  make_current(LIST, o1);
  ASSERT_EQ(db_delete(LIST), DB_OK);
  for (RecordNumber m : {a, b}) {
    EXPECT_EQ(member_links(kUnsorted, m), (Links{0, 0, 0}));
    make_current(MEMBER, m);
    unsigned char data[8];
    EXPECT_EQ(db_fetch_owner(LIST, MEMBER, data), DB_NO_OWNER);
  }
  EXPECT_EQ(owner_links(kUnsorted, o1), std::make_pair(0u, 0u));
  EXPECT_EQ(chain(kUnsorted, o2), std::vector<RecordNumber>{c});
  // The members can join another owner.
  ASSERT_EQ(connect(kUnsorted, o2, b), DB_OK);
  EXPECT_EQ(chain(kUnsorted, o2), (std::vector<RecordNumber>{c, b}));
}

TEST_F(SetsTest, DetachOfARecordTypeInNoSetTouchesNoFile) {
  RecordNumber n = 0;
  {
    unsigned char data[2] = {1, 0};
    ASSERT_EQ(db_store(LONE, data), DB_OK);
    n = current(LONE);
  }
  // Clears the counts of the store above, so that the zeros below speak of the detach alone.
  dos::fault::reset();
  EXPECT_EQ(under_trap([&] { engine::detach_from_sets(kLoneType, n); }), DB_OK);
  for (auto op : {dos::fault::Op::Read, dos::fault::Op::Write, dos::fault::Op::Seek,
                  dos::fault::Op::Open, dos::fault::Op::Create})
    EXPECT_EQ(dos::fault::calls(op), 0);
}

TEST_F(SetsTest, DetachUsesNoWorkBufferOne) {
  RecordNumber o = add_list("L");
  RecordNumber a = add_member("A", 1), b = add_member("B", 2);
  for (RecordNumber m : {a, b}) ASSERT_EQ(connect(kUnsorted, o, m), DB_OK);
  unsigned char* wb1 = engine::db().TEST_work(1);
  // The pattern makes any write to the buffer visible, unless it happens to write the same byte.
  // The detach has two members to release, so it really does its work while the buffer is watched.
  std::memset(wb1, 0xA5, engine::kWorkBufferSize);
  EXPECT_EQ(under_trap([&] {
              engine::open_data_file(kListType);
              engine::detach_from_sets(kListType, o);
            }),
            DB_OK);
  // ASSERT stops at the first changed byte and names its index, where EXPECT could report every
  // byte of the buffer.
  for (int i = 0; i < engine::kWorkBufferSize; ++i) ASSERT_EQ(wb1[i], 0xA5) << i;
  EXPECT_EQ(member_links(kUnsorted, a), (Links{0, 0, 0}));
  EXPECT_EQ(member_links(kUnsorted, b), (Links{0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Damaged links: the call fails with -1 and reads nothing outside a slot.

class DamagedSetsTest : public SetsTest {
 protected:
  // Patches one 32-bit link of slot n of type t on disk (database closed
  // and reopened around it; currencies are lost).
  void patch(int t, RecordNumber n, unsigned offset, RecordNumber value) {
    // Closing first puts the pending changes into the file and keeps the open database from
    // working on with the old link. n must be a stored record, as its place in the file isn't
    // checked.
    ASSERT_EQ(db_close(), DB_OK);
    std::vector<unsigned char> file = file_bytes(data_name(t));
    const unsigned length = get16(file.data() + 20);
    engine::put32(file.data() + engine::slot::file_offset(n, length) + offset, value);
    std::FILE* f = std::fopen(host_file(data_name(t)).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
    ASSERT_EQ(reopen(), DB_OK);
  }
};

TEST_F(DamagedSetsTest, LinksBeyondTheDataFileFailTheCall) {
  RecordNumber o = add_list("L");
  RecordNumber a = add_member("A", 1), b = add_member("B", 2);
  for (RecordNumber m : {a, b}) ASSERT_EQ(connect(kUnsorted, o, m), DB_OK);
  // Only two members and one list exist, so slot 5000 lies far behind the end of either data file.
  const RecordNumber far = 5000;
  unsigned char data[10] = {0x55};

  // The next link of a is at 18 + 8 = 26 in its slot. As patch reopens the database, the
  // currencies have to be set again after each damage.
  patch(kMemberType, a, kListBlock + 8, far);  // a.next
  make_current(LIST, o);
  make_current(MEMBER, a);
  EXPECT_EQ(db_seek_member_next(LIST, MEMBER), DB_IO_ERROR);
  EXPECT_EQ(current(MEMBER), a);
  EXPECT_EQ(db_fetch_member_next(LIST, MEMBER, data), DB_IO_ERROR);
  EXPECT_EQ(data[0], 0x55);

  // Damages the owner link at 18. The failed fetch mustn't make record 5000 current: the list
  // currency stays 0, as the reopening left it.
  patch(kMemberType, b, kListBlock, far);  // b.owner
  make_current(MEMBER, b);
  EXPECT_EQ(db_fetch_owner(LIST, MEMBER, data), DB_IO_ERROR);
  EXPECT_EQ(current(LIST), 0u);

  // The owner's last is at 6 + 4 = 10. Besides the seek this also stops the connect, since
  // appending has to reach the last member. The highest record number checks that the computed
  // position isn't wrapped round to a valid one.
  patch(kListType, o, kOwnerBlock + 4, 0xFFFFFFFFu);  // o.last
  make_current(LIST, o);
  make_current(MEMBER, add_member("C", 3));
  EXPECT_EQ(db_seek_member_last(LIST, MEMBER), DB_IO_ERROR);
  EXPECT_EQ(db_connect(LIST, MEMBER), DB_IO_ERROR);
}

TEST_F(DamagedSetsTest, SortedInsertionStopsOnACycle) {
  RecordNumber o = add_owner("O");
  RecordNumber a = add_member("A", 1), b = add_member("B", 2);
  for (RecordNumber m : {a, b}) ASSERT_EQ(connect(kSorted, o, m), DB_OK);
  patch(kMemberType, b, kSortedBlock + 8, a);  // b.next = a: a cycle
  make_current(OWNER, o);
  // 50 is higher than both values in the chain, so the search finds no place to stop and would go
  // round a, b, a without end. It has to notice this and fail.
  make_current(MEMBER, add_member("C", 50));
  EXPECT_EQ(db_connect(OWNER, MEMBER), DB_IO_ERROR);
}

TEST_F(DamagedSetsTest, DeletingAnOwnerStopsOnACycle) {
  RecordNumber o = add_list("L");
  RecordNumber a = add_member("A", 1), b = add_member("B", 2);
  for (RecordNumber m : {a, b}) ASSERT_EQ(connect(kUnsorted, o, m), DB_OK);
  patch(kMemberType, b, kListBlock + 8, a);  // b.next = a
  make_current(LIST, o);
  // The release goes a, b and then meets a again. Unlike the sorted insertion, the deletion
  // succeeds in spite of the cycle, and both members must be free afterwards.
  EXPECT_EQ(db_delete(LIST), DB_OK);
  EXPECT_EQ(member_links(kUnsorted, a), (Links{0, 0, 0}));
  EXPECT_EQ(member_links(kUnsorted, b), (Links{0, 0, 0}));
}

}  // namespace
