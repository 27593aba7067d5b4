// `vlcdb dump`: records in the order of their first key with fields decoded
// by type and their set links; one record type or all; freed slots left
// out; arguments, exit codes and damaged files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/schema.h"
#include "engine/layout.h"
#include "tests/support/app_run.h"
#include "tests/support/engine_fixture.h"
#include "tools/standard_dict.h"

namespace {

using engine::get32;
using engine::put16;
using engine::put32;
using testing_support::EngineTest;

// Stores records through the engine inside the test process, closes the database, then runs vlcdb
// on the directory and compares its exit status and printed text. SetUp writes the standard
// dictionary and opens the database; the small store helpers lay out raw record bytes by hand, and
// build() combines them into one board. build() ends with db_close, so the program works on closed
// files, and a test that damages them does so after that. The test of unkeyed types closes the
// database from SetUp and opens one with its own dictionary instead.
class DumpTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(tools::standard_dictionary().write(dir_.file(app::kDictionaryName)));
    ASSERT_EQ(db_open(dir_.dos_dir().c_str(), app::kDictionaryName, DB_SHARE_DENY_NONE), DB_OK);
  }

  // Copies the characters without a NUL. The end of the text and the padding come from the zeroed
  // record buffer, so the caller must pass a string shorter than its field.
  static void text(unsigned char* at, const char* s) { std::memcpy(at, s, std::strlen(s)); }

  // Name fills bytes 0 to 30, then come Level at 31, LevelDate at 33 and UsersRec at 37. The store
  // leaves the new record current, which is how its slot number is read back.
  static RecordNumber user(const char* name, std::uint16_t level, std::uint32_t date,
                           std::uint16_t rec) {
    unsigned char d[39] = {};
    text(d, name);
    put16(d + 31, level);
    put32(d + 33, date);
    put16(d + 37, rec);
    EXPECT_EQ(db_store(app::A_USERS, d), DB_OK);
    return current(app::A_USERS);
  }
  static RecordNumber file(const char* name, std::uint32_t expires) {
    unsigned char d[170] = {};
    text(d, name);
    text(d + 13, "SYSOP");
    put32(d + 44, expires);
    // Quotes and a backslash inside the text make the dump escape them: the expected line shows a
    // backslash before both quotes and a doubled backslash at the end.
    text(d + 48, "say \"hi\"\\");
    d[109] = 0x01;  // a control byte
    EXPECT_EQ(db_store(app::B1_FILES, d), DB_OK);
    return current(app::B1_FILES);
  }
  // Owner 0 leaves the recipient outside the set, which gives the dump a member with no owner to
  // print.
  static RecordNumber recipient(const char* name, RecordNumber owner) {
    unsigned char d[31] = {};
    text(d, name);
    EXPECT_EQ(db_store(app::B2_FILES, d), DB_OK);
    const RecordNumber m = current(app::B2_FILES);
    if (owner != 0) {
      // db_connect takes no record numbers, it joins the current records of the two types. The new
      // recipient is current from its store, so the owner still has to be made current.
      make_current(app::B1_FILES, owner);
      EXPECT_EQ(db_connect(app::B1_FILES, app::B2_FILES), DB_OK);
    }
    return m;
  }
  static void global(std::uint8_t number, const char* value) {
    unsigned char d[82] = {};
    d[0] = number;
    text(d + 1, value);
    EXPECT_EQ(db_store(app::D1_GLOBAL, d), DB_OK);
  }

  // A small board; users stored out of key order, one of them deleted.
  void build() {
    // Mary, Zed and Adam get slots 1, 2 and 3. Deleting slot 2 removes Zed, so his name must not
    // show up in a dump.
    user("MARY JONES", 20, 20240314, 3);
    user("ZED ZULU", 10, 20230101, 9);
    user("ADAM ANT", 65535, 20991231, 1);
    make_current(app::A_USERS, 2);
    ASSERT_EQ(db_delete(app::A_USERS), DB_OK);
    user("BOB BELL", 5, 20240101, 4);  // reuses slot 2
    const RecordNumber f = file("GAME.ZIP", 20270101);
    recipient("MARY JONES", f);
    recipient("ADAM ANT", f);
    recipient("LOST SOUL", 0);
    // Stored with the higher number first, so that key order (2, 4) differs from slot order (#1,
    // #2).
    global(4, "B:\\BBS\\USERS");
    global(2, "B:\\HELD");
    ASSERT_EQ(db_close(), DB_OK);
  }
};

TEST_F(DumpTest, PrintsEveryRecordTypeInKeyOrderWithFieldsAndLinks) {
  build();
  const testing_support::RunResult r = testing_support::run_vlcdb("dump " + dir_.path());
  EXPECT_EQ(r.status, 0);
  // Lines follow the key while links follow the order of connection. Mary #1 was connected before
  // Adam #2, so Adam is printed first and yet has prev=#1 next=#0. The recipient without an owner
  // shows #0 in its three links. Level 65535 shows that the field is read as unsigned.
  EXPECT_EQ(r.out,
            "A_USERS #3 Name=\"ADAM ANT\" Level=65535 LevelDate=20991231 UsersRec=1\n"
            "A_USERS #2 Name=\"BOB BELL\" Level=5 LevelDate=20240101 UsersRec=4\n"
            "A_USERS #1 Name=\"MARY JONES\" Level=20 LevelDate=20240314 UsersRec=3\n"
            "B1_FILES #1 File=\"GAME.ZIP\" Uploader=\"SYSOP\" Expires=20270101 "
            "Text1=\"say \\\"hi\\\"\\\\\" Text2=\"\\x01\" first[B2_FILES]=#1 last=#2\n"
            "B2_FILES #2 Dnloader=\"ADAM ANT\" owner[B1_FILES]=#1 prev=#1 next=#0\n"
            "B2_FILES #3 Dnloader=\"LOST SOUL\" owner[B1_FILES]=#0 prev=#0 next=#0\n"
            "B2_FILES #1 Dnloader=\"MARY JONES\" owner[B1_FILES]=#1 prev=#0 next=#2\n"
            "D1_GLOBAL #2 Global=2 Value=\"B:\\\\HELD\"\n"
            "D1_GLOBAL #1 Global=4 Value=\"B:\\\\BBS\\\\USERS\"\n");
}

TEST_F(DumpTest, OneRecordTypeByNameFromAGivenOrTheCurrentDirectory) {
  build();
  const std::string users =
      "A_USERS #3 Name=\"ADAM ANT\" Level=65535 LevelDate=20991231 UsersRec=1\n"
      "A_USERS #2 Name=\"BOB BELL\" Level=5 LevelDate=20240101 UsersRec=4\n"
      "A_USERS #1 Name=\"MARY JONES\" Level=20 LevelDate=20240314 UsersRec=3\n";
  EXPECT_EQ(testing_support::run_vlcdb("dump " + dir_.path() + " A_USERS").out, users);
  const testing_support::RunResult here =
      testing_support::run_vlcdb("dump A_USERS");  // no such directory: a record name
  EXPECT_EQ(here.status, 2);                       // ... and no dictionary here
  // With the board's directory as the current one, the single argument is taken as a record name
  // and the dictionary is found there.
  const testing_support::RunResult in_dir =
      testing_support::run_vlcdb_in(dir_.path(), "dump A_USERS");
  EXPECT_EQ(in_dir.status, 0);
  EXPECT_EQ(in_dir.out, users);
  // A record type with no data file prints nothing.
  const testing_support::RunResult groups =
      testing_support::run_vlcdb("dump " + dir_.path() + " C1_GROUPS");
  EXPECT_EQ(groups.status, 0);
  EXPECT_EQ(groups.out, "");
}

TEST_F(DumpTest, UsageUnknownRecordAndUnopenableDatabaseExitWith2) {
  build();
  // In turn: an unknown record type, an argument too many, an unknown option, a missing directory
  // and a missing dictionary file. The fourth is wrapped in std::string because the elements of
  // the list must share one type.
  for (const std::string& args :
       {"dump " + dir_.path() + " NO_SUCH", "dump " + dir_.path() + " A_USERS extra",
        "dump " + dir_.path() + " --bogus", std::string("dump /nonexistent/dir A_USERS"),
        "dump " + dir_.path() + " --dict OTHER.DBD"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(testing_support::run_vlcdb(args).status, 2);
  }
}

TEST_F(DumpTest, UnkeyedTypesInSlotOrderAndNumbersByType) {
  ASSERT_EQ(db_close(), DB_OK);
  tools::DictWriter d;
  // The lengths add up to the 29 bytes of the buffer below, with offsets 0, 1, 2, 4, 6, 10, 14, 18
  // and 26. No field is a key, so there is no key order to list by.
  d.record("N_NUMS", {{"S8", 0x01, 1},
                      {"U8", 0x81, 1},
                      {"S16", 0x02, 2},
                      {"U16", 0x84, 2},
                      {"S32", 0x08, 4},
                      {"U32", 0x88, 4},
                      {"F", 0x10, 4},
                      {"D", 0x20, 8},
                      {"Raw", 0x40, 3}});
  ASSERT_EQ(open_db(d), DB_OK);
  for (int i = 0; i < 2; ++i) {
    unsigned char r[29] = {};
    // Signed and unsigned fields get the same bytes in the second record, so only the type decides
    // the text: 0x80 prints as -128 and 128, 0x8000 as -32768 and 32768.
    r[0] = i ? 0x80 : 0x7F;
    r[1] = i ? 0x80 : 0x7F;
    put16(r + 2, i ? 0x8000 : 7);
    put16(r + 4, i ? 0x8000 : 7);
    put32(r + 6, i ? 0xFFFFFFFFu : 20240314u);
    put32(r + 10, i ? 0xFFFFFFFFu : 1u);
    const float f = i ? -2.5f : 0.5f;
    std::uint32_t fb;
    std::memcpy(&fb, &f, 4);
    put32(r + 14, fb);
    const double dv = i ? 1e100 : -0.25;
    std::uint64_t db;
    std::memcpy(&db, &dv, 8);
    // The low half of the double goes first, at 18, and the high half at 22.
    put32(r + 18, std::uint32_t(db));
    put32(r + 22, std::uint32_t(db >> 32));
    r[26] = 0xAB;
    r[28] = std::uint8_t(i);
    ASSERT_EQ(db_store("N_NUMS", r), DB_OK);
  }
  ASSERT_EQ(db_close(), DB_OK);
  const testing_support::RunResult r =
      testing_support::run_vlcdb("dump " + dir_.path() + " --dict " + kDictName);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "N_NUMS #1 S8=127 U8=127 S16=7 U16=7 S32=20240314 U32=1 F=0.5 D=-0.25 Raw=x'AB0000'\n"
            "N_NUMS #2 S8=-128 U8=128 S16=-32768 U16=32768 S32=-1 U32=4294967295 F=-2.5 "
            "D=1e+100 Raw=x'AB0001'\n");
}

TEST_F(DumpTest, DamagedFilesNeverCrashIt) {
  build();
  // A broken key chain: records still listed, in slot order after the
  // part of the chain that can be read.
  {
    std::vector<unsigned char> k = file_bytes(key_name(0));
    engine::page::set_next(&k[engine::page::start(1)], 999);
    // The chain holds Adam #3, Bob #2 and Mary #1 in that order. With Adam's entry pointing at 77,
    // the walk still yields #2 and #1, and #3 is added afterwards from the slots.
    put32(&k[engine::page::start(1) + engine::kPageHeaderSize], 77);  // entry 1 names no record
    std::ofstream(host_file(key_name(0)), std::ios::binary)
        .write(reinterpret_cast<const char*>(k.data()), std::streamsize(k.size()));
  }
  testing_support::RunResult r = testing_support::run_vlcdb("dump " + dir_.path() + " A_USERS");
  // A broken key chain does not count as a failure, because the records can still be listed from
  // the data file.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "A_USERS #2 Name=\"BOB BELL\" Level=5 LevelDate=20240101 UsersRec=4\n"
            "A_USERS #1 Name=\"MARY JONES\" Level=20 LevelDate=20240314 UsersRec=3\n"
            "A_USERS #3 Name=\"ADAM ANT\" Level=65535 LevelDate=20991231 UsersRec=1\n");
  // An unreadable data file: the other types are still printed, exit 1.
  { std::ofstream(host_file(data_name(0)), std::ios::binary | std::ios::trunc).write("short", 5); }
  r = testing_support::run_vlcdb("dump " + dir_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("A_USERS"), std::string::npos);
  EXPECT_NE(r.out.find("B1_FILES #1 File=\"GAME.ZIP\""), std::string::npos);
  // Garbage everywhere.
  for (int t = 0; t < 6; ++t)
    for (const std::string& n : {data_name(t), key_name(t)}) {
      std::vector<unsigned char> b = file_bytes(n);
      // A type that had no records stored has no files to spoil.
      if (b.empty()) continue;
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 131 + t);
      std::ofstream(host_file(n), std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
  r = testing_support::run_vlcdb("dump " + dir_.path());
  // What gets printed from such bytes is left open; the run just has to end with one of its two
  // ordinary statuses.
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
}

}  // namespace
