// db_call's refusals and its trap.
#include <gtest/gtest.h>

#include <climits>

#include "engine/engine_state.h"
#include "engine/page_cache.h"
#include "engine/file_manager.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/engine_fixture.h"

namespace {

using testing_support::EngineTest;
using testing_support::under_trap;

tools::DictWriter one_type() {
  tools::DictWriter d;
  d.record("A_ONE", {{"Name", 0x01, 20, true, 0}});
  return d;
}

class CallFrameTest : public EngineTest {};

TEST_F(CallFrameTest, CodesWithoutAHandlerAreRefusedOpenOrClosed) {
  for (int round = 0; round < 2; ++round) {
    for (int op : {-1, int(OP_COUNT), 31, 1000, INT_MIN, INT_MAX}) {
      SCOPED_TRACE(op);
      EXPECT_EQ(db_call(op), DB_BAD_CALL);
    }
    if (round == 0) {
      ASSERT_EQ(open_db(one_type()), DB_OK);
    }
  }
  EXPECT_TRUE(db_is_open());
}

TEST_F(CallFrameTest, WhileClosedOnlyOpenIsTaken) {
  char buffer[64] = {};
  for (int op = OP_CLOSE; op < OP_COUNT; ++op) {
    SCOPED_TRACE(op);
    EXPECT_EQ(db_call(op, "A_ONE", "Name", buffer, buffer), DB_BAD_CALL);
  }
  EXPECT_FALSE(db_is_open());
  EXPECT_EQ(db_close(), DB_BAD_CALL);
  EXPECT_EQ(db_flush(), DB_BAD_CALL);
  EXPECT_EQ(db_store("A_ONE", buffer), DB_BAD_CALL);
}

TEST_F(CallFrameTest, SecondOpenIsRefusedAndChangesNothing) {
  ASSERT_EQ(open_db(one_type()), DB_OK);
  ASSERT_EQ(under_trap([] { engine::open_key_file(0); }), DB_OK);
  const dos::Handle handle = engine::db().files[0].handle;
  EXPECT_EQ(reopen(), DB_BAD_CALL);
  EXPECT_EQ(db_call(OP_OPEN, nullptr, "OTHER.DBD"), DB_BAD_CALL);
  EXPECT_TRUE(db_is_open());
  EXPECT_EQ(engine::db().files[0].handle, handle);
  EXPECT_EQ(db_close(), DB_OK);
  EXPECT_FALSE(db_is_open());
}

// A file failure deep inside a handler comes out of db_call as -1; the
// engine stays open and closes afterwards.
TEST_F(CallFrameTest, TrapTurnsAFileFailureIntoMinusOne) {
  ASSERT_EQ(open_db(one_type()), DB_OK);
  ASSERT_EQ(under_trap([] {
              engine::open_key_file(0);
              engine::cache_slot(0) = engine::PageSlot{0, 0, 1, {}, 1};
            }),
            DB_OK);
  dos::fault::arm(dos::fault::Op::Write, 1, dos::kErrWriteFault);
  EXPECT_EQ(db_flush(), DB_IO_ERROR);
  EXPECT_EQ(dos::last_error(), dos::kErrWriteFault);
  EXPECT_TRUE(db_is_open());
  EXPECT_EQ(db_flush(), DB_OK);
  EXPECT_EQ(db_close(), DB_OK);
}

// The named function passes the data buffer as the third argument of
// operation 15; the second is ignored.
TEST_F(CallFrameTest, FetchCurrentTakesItsDataAsTheThirdArgument) {
  ASSERT_EQ(open_db(one_type()), DB_OK);
  char record[20] = "SOMEONE";
  ASSERT_EQ(db_store("A_ONE", record), DB_OK);
  char via_named[20] = {};
  EXPECT_EQ(db_fetch_current("A_ONE", via_named), DB_OK);
  EXPECT_STREQ(via_named, "SOMEONE");
  char via_call[20] = {};
  EXPECT_EQ(db_call(OP_FETCH_CURRENT, "A_ONE", "no such field", via_call), DB_OK);
  EXPECT_STREQ(via_call, "SOMEONE");
}

// A store's writes are held until the commit; a write of the commit that
// fails comes out of db_close as -1, with the DOS error, and the engine is
// closed with nothing of the store on disk.
TEST_F(CallFrameTest, WriteFailureInTheCommitOfAStoreRollsItBack) {
  ASSERT_EQ(open_db(one_type()), DB_OK);
  char record[20] = "SOMEONE";
  EXPECT_EQ(db_store("A_ONE", record), DB_OK);
  dos::fault::arm(dos::fault::Op::Write, 2, dos::kErrDiskFull);
  EXPECT_EQ(db_close(), DB_IO_ERROR);
  EXPECT_EQ(dos::last_error(), dos::kErrDiskFull);
  EXPECT_FALSE(db_is_open());
  EXPECT_EQ(file_size(data_name(0)), -1);  // created by the store: gone again
  EXPECT_EQ(file_size(key_name(0)), -1);
}

}  // namespace
