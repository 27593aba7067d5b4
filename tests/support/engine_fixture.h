// A small test fixture for engine tests: a fresh temporary directory, a
// dictionary written there from a tools::DictWriter, and db_open on it.
//
//   class MyTest : public testing_support::EngineTest {};
//   TEST_F(MyTest, Something) {
//     ASSERT_EQ(open_db(tools::DictWriter().record("A_X", {{"Name", 1, 20, true, 0}})), DB_OK);
//     ...                     // db_ calls, or internal engine routines
//     EXPECT_EQ(under_trap([] { engine::open_data_file(0); }), DB_OK);
//   }
//
// TearDown closes the database if a test left it open (the fault seam is
// reset first; pages that still cannot be written back are dropped) and
// resets the fault seam, so each test starts with a closed engine and
// nothing armed.  The engine is one process-wide instance: tests that use
// it must not run in parallel threads of one process.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/io_trap.h"
#include "tests/support/temp_dir.h"
#include "tools/dict_writer.h"

namespace testing_support {

// Runs fn the way db_call runs a handler: DB_IO_ERROR when the engine's
// trap fires inside it, else DB_OK.  For calling internal routines (slots,
// cache, file manager) directly after db_open.
template <typename Fn>
DbStatus under_trap(Fn&& fn) {
  try {
    fn();
  } catch (const engine::IoTrap&) {
    return DB_IO_ERROR;
  }
  return DB_OK;
}

// The sixteen cache slots as a caller or a later call can see them: per
// slot its record type, field, page number, dirty flag and page bytes (an
// unread slot's looked at without reading it in), then the recency order.
// Empty while the engine is closed.
std::vector<unsigned char> cache_state();

class EngineTest : public ::testing::Test {
 protected:
  static constexpr const char* kDictName = "TEST.DBD";

  void SetUp() override;
  void TearDown() override;

  // Writes the dictionary as kDictName into the temp dir and opens it.
  DbStatus open_db(const tools::DictWriter& dict, unsigned share = DB_SHARE_DENY_NONE);
  // Writes raw dictionary bytes (for damaged dictionaries) and opens them.
  DbStatus open_raw(const std::vector<unsigned char>& bytes, unsigned share = DB_SHARE_DENY_NONE);
  // db_open on the dictionary already in the temp dir.
  DbStatus reopen(unsigned share = DB_SHARE_DENY_NONE);

  // Host path of a file the engine made in the temp dir, found without
  // regard to letter case ("VL010003.dat" finds VL010003.DAT); the plain
  // joined path when there is no such file.
  std::string host_file(const std::string& name) const;
  // Names the engine gives record type t's files with the DictWriter's
  // default prefix "VL01" (or another one).
  static std::string key_name(int t, const std::string& prefix = "VL01");
  static std::string data_name(int t, const std::string& prefix = "VL01");
  // Size of a file in the temp dir, -1 when it does not exist.
  long file_size(const std::string& name) const;
  // Whole content of a file in the temp dir (empty when missing).
  std::vector<unsigned char> file_bytes(const std::string& name) const;

  // The record type's current record, read and set through its currency.
  static RecordNumber current(const char* record);
  static void make_current(const char* record, RecordNumber n);

  TempDir dir_;
};

}  // namespace testing_support
