// db_rebuild_keys: a record type's keys made again from its data file,
// whatever its key file held, with the calls' refusals and file failures.
#include <gtest/gtest.h>

#include <filesystem>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/maintenance.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/engine_fixture.h"

namespace {

class KeyRebuildTest : public testing_support::EngineTest {
 protected:
  // Two keys (a name of 8 and a number of 2) and an unkeyed note.
  DbStatus open_people() {
    return open_db(
        tools::DictWriter()
            .record("A_PEOPLE",
                    {{"Name", 0x01, 8, true, 0}, {"Age", 0x82, 2, true, 1}, {"Note", 0x01, 4}})
            .record("B_PLAIN", {{"Text", 0x01, 4}}));
  }
  static RecordNumber store(const char* name, unsigned age) {
    unsigned char d[14] = {};
    std::memcpy(d, name, std::strlen(name));
    d[8] = static_cast<unsigned char>(age);
    d[9] = static_cast<unsigned char>(age >> 8);
    EXPECT_EQ(db_store("A_PEOPLE", d), DB_OK);
    return current("A_PEOPLE");
  }
  // The names in the order of a key.
  static std::vector<std::string> walk(const char* field) {
    std::vector<std::string> names;
    unsigned char d[14];
    for (DbStatus st = db_fetch_first("A_PEOPLE", field, d); st == DB_OK;
         st = db_fetch_next("A_PEOPLE", field, d))
      names.emplace_back(reinterpret_cast<const char*>(d),
                         strnlen(reinterpret_cast<const char*>(d), 8));
    return names;
  }
};

TEST_F(KeyRebuildTest, KeysComeBackInTheirOrderFromTheListedRecords) {
  ASSERT_EQ(open_people(), DB_OK);
  std::vector<RecordNumber> live;
  const char* names[] = {"MAY", "AL", "ZED", "BO", "CY", "AL"};
  for (unsigned i = 0; i < 6; ++i) live.push_back(store(names[i], 60 - 7 * i));
  // Many more, so that the keys need several pages.
  for (unsigned i = 0; i < 200; ++i) live.push_back(store(("N" + std::to_string(i)).c_str(), i));
  const std::vector<std::string> by_name = walk("Name");
  const std::vector<std::string> by_age = walk("Age");
  ASSERT_EQ(by_name.size(), 206u);
  ASSERT_EQ(db_close(), DB_OK);

  // Garbage in the key file, as long as it was.
  {
    std::vector<unsigned char> bytes = file_bytes(key_name(0));
    ASSERT_GT(bytes.size(), 1024u);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    std::ofstream(host_file(key_name(0)), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ASSERT_EQ(reopen(), DB_OK);
  unsigned char d[14];
  EXPECT_NE(db_fetch_first("A_PEOPLE", "Name", d), DB_OK);
  ASSERT_EQ(db_rebuild_keys("A_PEOPLE", live.data(), live.size()), DB_OK);
  EXPECT_EQ(walk("Name"), by_name);
  EXPECT_EQ(walk("Age"), by_age);
  ASSERT_EQ(db_close(), DB_OK);
  ASSERT_EQ(reopen(), DB_OK);
  EXPECT_EQ(walk("Name"), by_name);

  // Records left out of the list have no entries; the others keep theirs.
  std::vector<RecordNumber> some(live.begin(), live.begin() + 3);
  ASSERT_EQ(db_rebuild_keys("A_PEOPLE", some.data(), some.size()), DB_OK);
  EXPECT_EQ(walk("Name"), (std::vector<std::string>{"AL", "MAY", "ZED"}));
}

TEST_F(KeyRebuildTest, Refusals) {
  const RecordNumber one = 1, beyond = 99;
  EXPECT_EQ(db_rebuild_keys("A_PEOPLE", &one, 1), DB_BAD_CALL);  // closed
  ASSERT_EQ(open_people(), DB_OK);
  store("AL", 3);
  EXPECT_EQ(db_rebuild_keys("NO_SUCH", &one, 1), DB_BAD_RECORD);
  EXPECT_EQ(db_rebuild_keys(nullptr, &one, 1), DB_BAD_CALL);
  EXPECT_EQ(db_rebuild_keys("A_PEOPLE", nullptr, 1), DB_BAD_CALL);
  EXPECT_EQ(db_rebuild_keys("B_PLAIN", nullptr, 0), DB_OK);  // no keys
  const RecordNumber list[] = {1, beyond};
  EXPECT_EQ(db_rebuild_keys("A_PEOPLE", list, 2), DB_NOT_FOUND);
  EXPECT_EQ(current("A_PEOPLE"), 0u);
  EXPECT_EQ(walk("Name"), std::vector<std::string>{"AL"});  // entered before it
}

// A failing file call gives -1 from the rebuild (a create, a read of what
// is not held yet) or from the commit that follows it (a write, held till
// then); the transaction is rolled back, and a retry mends the key file.
TEST_F(KeyRebuildTest, FileFailuresGiveMinusOneAndARetryMendsIt) {
  ASSERT_EQ(open_people(), DB_OK);
  std::vector<RecordNumber> live;
  for (unsigned i = 0; i < 50; ++i) live.push_back(store(("P" + std::to_string(i)).c_str(), i));
  const std::vector<std::string> sound = walk("Name");
  for (dos::fault::Op op : {dos::fault::Op::Create, dos::fault::Op::Read, dos::fault::Op::Write}) {
    // Nothing held: the rebuild reads the files, and creates a missing one.
    ASSERT_EQ(db_close(), DB_OK);
    if (op == dos::fault::Op::Create) std::filesystem::remove(host_file(key_name(0)));
    ASSERT_EQ(reopen(), DB_OK);
    dos::fault::reset();
    dos::fault::arm(op, 1, 5);
    DbStatus st = db_rebuild_keys("A_PEOPLE", live.data(), live.size());
    if (st == DB_OK) st = db_flush();
    EXPECT_EQ(st, DB_IO_ERROR) << int(op);
    dos::fault::reset();
    EXPECT_EQ(db_rebuild_keys("A_PEOPLE", live.data(), live.size()), DB_OK) << int(op);
    EXPECT_EQ(db_flush(), DB_OK) << int(op);
    EXPECT_EQ(walk("Name"), sound) << int(op);
  }
}

}  // namespace
