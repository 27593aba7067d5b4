// db_rebuild_free_chain and db_rebuild_owner_links: a free chain laid in
// slot order and owners' first and last members laid as given, writing
// only what changes, with the calls' refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/db.h"
#include "engine/maintenance.h"
#include "tests/support/engine_fixture.h"

namespace {

// A database of two types and one unsorted set. A_OWNER is type 0 and B_MEMBER type 1, which is
// why data_name(0) and data_name(1) stand for their files below.
class ChainRebuildTest : public testing_support::EngineTest {
 protected:
  DbStatus open_sets() {
    return open_db(tools::DictWriter()
                       .record("A_OWNER", {{"Name", 0x01, 4}})
                       .record("B_MEMBER", {{"Name", 0x01, 4}})
                       .set("A_OWNER", "B_MEMBER"));
  }
  // The buffer is zeroed so that a short name is padded to the field's four bytes; a longer one
  // would not fit. A store makes the new record current, and its number is read from there.
  static RecordNumber store(const char* record, const char* name) {
    unsigned char d[4] = {};
    std::memcpy(d, name, std::strlen(name));
    EXPECT_EQ(db_store(record, d), DB_OK);
    return current(record);
  }
  static void remove(const char* record, RecordNumber n) {
    make_current(record, n);
    ASSERT_EQ(db_delete(record), DB_OK);
  }
  // Takes a set navigation call and tells which member it reached. 0 means that the call failed,
  // as record numbers start at 1. The owner must be current beforehand.
  static RecordNumber member(DbStatus (*step)(const char*, const char*, void*)) {
    unsigned char d[4];
    return step("A_OWNER", "B_MEMBER", d) == DB_OK ? current("B_MEMBER") : 0;
  }
};

// Deleting puts a slot at the head of the chain, so the order of reuse would be 4, 2. After the
// rebuild it is 2, 4, and then slot 6 is new. The file keeps its size: six slots of 22 bytes come
// to 132, well within its first 2048 bytes of data.
TEST_F(ChainRebuildTest, FreeChainLaidInSlotOrderIsReusedLowestFirst) {
  ASSERT_EQ(open_sets(), DB_OK);
  for (const char* n : {"R1", "R2", "R3", "R4", "R5"}) store("B_MEMBER", n);
  remove("B_MEMBER", 2);
  remove("B_MEMBER", 4);  // the chain is 4, 2
  ASSERT_EQ(db_flush(), DB_OK);
  const long size = file_size(data_name(1));

  const RecordNumber freed[] = {2, 4};
  ASSERT_EQ(db_rebuild_free_chain("B_MEMBER", freed, 2), DB_OK);
  ASSERT_EQ(db_flush(), DB_OK);
  // Laid again as it stands: nothing is written.
  const std::vector<unsigned char> laid = file_bytes(data_name(1));
  ASSERT_EQ(db_rebuild_free_chain("B_MEMBER", freed, 2), DB_OK);
  ASSERT_EQ(db_flush(), DB_OK);
  EXPECT_EQ(file_bytes(data_name(1)), laid);

  EXPECT_EQ(store("B_MEMBER", "N1"), 2u);
  EXPECT_EQ(store("B_MEMBER", "N2"), 4u);
  EXPECT_EQ(store("B_MEMBER", "N3"), 6u);
  EXPECT_EQ(file_size(data_name(1)), size);

  // An empty list empties the chain.
  remove("B_MEMBER", 3);
  // A null list is accepted with a count of 0. Slot 3 has just been freed but is on no chain now,
  // so the next store takes the new slot 7.
  ASSERT_EQ(db_rebuild_free_chain("B_MEMBER", nullptr, 0), DB_OK);
  EXPECT_EQ(store("B_MEMBER", "N4"), 7u);
}

// The list of slots must rise strictly and stay within 1 and the last slot in use, here 3. The
// list of owner links ends with an entry whose owner is 0, so none is an empty list.
TEST_F(ChainRebuildTest, Refusals) {
  const RecordNumber one = 1;
  const OwnerLinksFix none[] = {{0, 0, 0}};
  EXPECT_EQ(db_rebuild_free_chain("B_MEMBER", &one, 1), DB_BAD_CALL);  // closed
  EXPECT_EQ(db_rebuild_owner_links("A_OWNER", "B_MEMBER", none), DB_BAD_CALL);
  ASSERT_EQ(open_sets(), DB_OK);
  for (const char* n : {"R1", "R2", "R3"}) store("B_MEMBER", n);
  store("A_OWNER", "O1");
  ASSERT_EQ(db_flush(), DB_OK);
  const std::vector<unsigned char> before = file_bytes(data_name(1));
  EXPECT_EQ(db_rebuild_free_chain("NO_SUCH", &one, 1), DB_BAD_RECORD);
  EXPECT_EQ(db_rebuild_free_chain(nullptr, &one, 1), DB_BAD_CALL);
  EXPECT_EQ(db_rebuild_free_chain("B_MEMBER", nullptr, 1), DB_BAD_CALL);
  // In beyond the first number is good and the second is not. The file comparison below shows that
  // the whole list is checked before anything is laid.
  const RecordNumber unordered[] = {3, 1}, twice[] = {1, 1}, zero[] = {0}, beyond[] = {1, 4};
  EXPECT_EQ(db_rebuild_free_chain("B_MEMBER", unordered, 2), DB_NOT_FOUND);
  EXPECT_EQ(db_rebuild_free_chain("B_MEMBER", twice, 2), DB_NOT_FOUND);
  EXPECT_EQ(db_rebuild_free_chain("B_MEMBER", zero, 1), DB_NOT_FOUND);
  EXPECT_EQ(db_rebuild_free_chain("B_MEMBER", beyond, 2), DB_NOT_FOUND);
  ASSERT_EQ(db_flush(), DB_OK);
  EXPECT_EQ(file_bytes(data_name(1)), before);  // nothing written

  // The set is named by owner and member in that order; turned round, both types exist but there
  // is no such set. The last list names owner 2 where one owner was stored.
  EXPECT_EQ(db_rebuild_owner_links("NO_SUCH", "B_MEMBER", none), DB_BAD_RECORD);
  EXPECT_EQ(db_rebuild_owner_links("B_MEMBER", "A_OWNER", none), DB_BAD_SET);
  EXPECT_EQ(db_rebuild_owner_links("A_OWNER", "B_MEMBER", nullptr), DB_BAD_CALL);
  const OwnerLinksFix beyond_owner[] = {{2, 1, 1}, {0, 0, 0}};
  EXPECT_EQ(db_rebuild_owner_links("A_OWNER", "B_MEMBER", beyond_owner), DB_NOT_FOUND);
}

TEST_F(ChainRebuildTest, OwnerLinksLaidAsGivenAndOnlyWhereTheyDiffer) {
  ASSERT_EQ(open_sets(), DB_OK);
  const RecordNumber o1 = store("A_OWNER", "O1");
  const RecordNumber o2 = store("A_OWNER", "O2");
  std::vector<RecordNumber> ms;
  // A connect joins the current owner and the current member. The store has just made the member
  // current, so only the owner needs to be set. The members end up on the chain in the order M1,
  // M2, M3.
  for (const char* n : {"M1", "M2", "M3"}) {
    ms.push_back(store("B_MEMBER", n));
    make_current("A_OWNER", o1);
    ASSERT_EQ(db_connect("A_OWNER", "B_MEMBER"), DB_OK);
  }
  ASSERT_EQ(db_flush(), DB_OK);
  // Taken after a flush, so that the file holds the whole state and later images can be compared
  // byte by byte.
  const std::vector<unsigned char> sound = file_bytes(data_name(0));

  // o1 given its members' ends again, o2 (no members) its empty block:
  // nothing changes.
  const OwnerLinksFix same[] = {{o1, ms[0], ms[2]}, {o2, 0, 0}, {0, 0, 0}};
  ASSERT_EQ(db_rebuild_owner_links("A_OWNER", "B_MEMBER", same), DB_OK);
  ASSERT_EQ(db_flush(), DB_OK);
  EXPECT_EQ(file_bytes(data_name(0)), sound);

  // Wrong ends laid, then the right ones: set navigation follows them.
  const OwnerLinksFix wrong[] = {{o1, ms[1], ms[1]}, {0, 0, 0}};
  ASSERT_EQ(db_rebuild_owner_links("A_OWNER", "B_MEMBER", wrong), DB_OK);
  // The rebuild clears the owner type's currency, so the owner has to be made current again before
  // any set call. Fetching a member leaves the owner current.
  make_current("A_OWNER", o1);
  EXPECT_EQ(member(db_fetch_member_first), ms[1]);
  EXPECT_EQ(current("A_OWNER"), o1);
  ASSERT_EQ(db_rebuild_owner_links("A_OWNER", "B_MEMBER", same), DB_OK);
  EXPECT_EQ(current("A_OWNER"), 0u);  // the owner type's currency is cleared
  make_current("A_OWNER", o1);
  EXPECT_EQ(member(db_fetch_member_first), ms[0]);
  EXPECT_EQ(member(db_fetch_member_last), ms[2]);
  ASSERT_EQ(db_flush(), DB_OK);
  EXPECT_EQ(file_bytes(data_name(0)), sound);
}

}  // namespace
