// Store, modify and delete: slot images, key upkeep, which files are
// opened, currency afterwards, slot reuse, and a damaged key file.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/engine_state.h"
#include "engine/layout.h"
#include "platform/dos.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/people_records.h"

namespace {

using namespace testing_support::people;
using Ids = std::vector<std::string>;
constexpr const char* kPlain = "B_PLAIN";

class RecordsTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(open_db(dict()), DB_OK);
  }
  static tools::DictWriter dict() {
    return tools::DictWriter().record(kRec, fields()).record(kPlain, {{"Text", 0x01, 8, false, 0}});
  }

  static std::uint32_t current() {
    std::array<unsigned char, 36> c{};
    EXPECT_EQ(db_get_currency(kRec, c.data()), DB_OK);
    return engine::currency::current(c.data());
  }
  // Stores a person; gives the RecordNumber.
  static std::uint32_t store(const std::string& name, std::uint16_t age, const std::string& note) {
    EXPECT_EQ(db_store(kRec, person(name, age, note).data()), DB_OK);
    return current();
  }
  // Makes record rn current through db_set_currency, key positions kept.
  static void make_current(std::uint32_t rn) {
    std::array<unsigned char, 36> c{};
    ASSERT_EQ(db_get_currency(kRec, c.data()), DB_OK);
    engine::currency::set_current(c.data(), rn);
    ASSERT_EQ(db_set_currency(kRec, c.data()), DB_OK);
  }
  // Notes in key order.
  static Ids walk(const char* field) {
    Ids notes;
    Bytes d(1024, 0);
    for (DbStatus st = db_fetch_first(kRec, field, d.data()); st == DB_OK && notes.size() < 5000;
         st = db_fetch_next(kRec, field, d.data()))
      notes.push_back(note_of(d));
    return notes;
  }
  // The Name values of the key entries, in chain order, as they lie in the
  // key file (after a flush).
  Ids name_entries() {
    EXPECT_EQ(db_flush(), DB_OK);
    const Bytes f = file_bytes(key_name(0));
    Ids out;
    if (f.size() < 32) return out;
    std::uint16_t p = engine::get16(f.data() + 16);
    for (int guard = 0; p != 0 && guard < 1000; ++guard) {
      const std::size_t at = engine::page::start(p);
      if (f.size() < at + 512) break;
      const unsigned char* pg = f.data() + at;
      for (unsigned j = 0; j < engine::get16(pg + 4); ++j)
        out.push_back(text_at(pg + 10 + j * 24 + 4, 20));
      p = engine::get16(pg + 2);
    }
    return out;
  }
};

TEST_F(RecordsTest, StoreWritesTheImageAndMakesTheRecordCurrentOnEveryKey) {
  const std::uint32_t rn = store("SMITH", 42, "first");
  EXPECT_EQ(rn, 1u);
  std::array<unsigned char, 36> c{};
  ASSERT_EQ(db_get_currency(kRec, c.data()), DB_OK);
  EXPECT_EQ(engine::get16(c.data() + 0), 1);  // Name: page 1, entry 1
  EXPECT_EQ(engine::get16(c.data() + 2), 1);
  EXPECT_EQ(engine::get16(c.data() + 4), 2);  // Age: page 2, entry 1
  EXPECT_EQ(engine::get16(c.data() + 6), 1);
  // Both first pages are in the key file header without a flush.
  const Bytes key = file_bytes(key_name(0));
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(engine::get16(key.data() + 12), 3);  // next_page
  EXPECT_EQ(engine::get16(key.data() + 16), 1);
  EXPECT_EQ(engine::get16(key.data() + 18), 2);
  // Slot 1: data_offset 6, free_link 0, the data.
  const Bytes data = file_bytes(data_name(0));
  ASSERT_EQ(data.size(), std::size_t(engine::kFileHeaderSize + engine::kGrowthBlockSize));
  const unsigned char* slot1 = data.data() + engine::slot::file_offset(1, 0);
  EXPECT_EQ(engine::slot::data_offset(slot1), 6);
  EXPECT_EQ(engine::slot::free_link(slot1), 0u);
  EXPECT_EQ(Bytes(slot1 + engine::kSlotPrefix, slot1 + engine::kSlotPrefix + kDataLength),
            person("SMITH", 42, "first"));
}

TEST_F(RecordsTest, StoreWithoutKeyedFieldsLeavesTheKeyFileAlone) {
  dos::fault::reset();
  const unsigned char text[8] = {'p', 'l', 'a', 'i', 'n'};
  ASSERT_EQ(db_store(kPlain, text), DB_OK);
  EXPECT_EQ(file_size(key_name(1)), -1);
  EXPECT_EQ(file_size(data_name(1)), engine::kFileHeaderSize + engine::kGrowthBlockSize);
  EXPECT_EQ(dos::fault::calls(dos::fault::Op::Create), 1);
  EXPECT_EQ(db_store("C_NONE", text), DB_BAD_RECORD);
}

TEST_F(RecordsTest, EqualValuesAreAllReachableTheNewerAfterTheOlder) {
  store("JONES", 30, "a");
  store("jones", 30, "b");
  store("Jones", 30, "c");
  EXPECT_EQ(walk("Name"), (Ids{"a", "b", "c"}));
  EXPECT_EQ(walk("Age"), (Ids{"a", "b", "c"}));
}

TEST_F(RecordsTest, ModifyThatChangesNoKeyOpensNoKeyFile) {
  const std::uint32_t rn = store("SMITH", 42, "old");
  ASSERT_EQ(db_close(), DB_OK);
  ASSERT_EQ(reopen(), DB_OK);
  make_current(rn);
  dos::fault::reset();
  // Same keys (the name only in another letter case), another note.
  ASSERT_EQ(db_modify(kRec, person("smith", 42, "new").data()), DB_OK);
  EXPECT_EQ(dos::fault::calls(dos::fault::Op::Open), 1) << "the data file only";
  EXPECT_EQ(dos::fault::calls(dos::fault::Op::Create), 0);
  EXPECT_EQ(engine::db().files[std::size_t(engine::db().key_file_index(0))].handle, dos::kNoHandle);
  Bytes d(1024, 0);
  ASSERT_EQ(db_fetch_current(kRec, d.data()), DB_OK);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + kDataLength), person("smith", 42, "new"));
  EXPECT_EQ(current(), rn);
}

TEST_F(RecordsTest, CaseOnlyChangeKeepsTheOldKeyEntry) {
  store("ADAMS", 1, "a");
  store("smith", 2, "s");
  ASSERT_EQ(db_modify(kRec, person("SMITH", 2, "s").data()), DB_OK);
  EXPECT_EQ(name_entries(), (Ids{"ADAMS", "smith"}));
  Bytes d(1024, 0);
  ASSERT_EQ(db_fetch_key(kRec, "Name", d.data(), name_value("Smith").data()), DB_OK);
  EXPECT_EQ(text_at(d.data(), 20), "SMITH");
}

TEST_F(RecordsTest, ChangeAfterTheTerminatingNulIsNoChange) {
  store("AB", 1, "x");
  Bytes changed = person("AB", 1, "x");
  changed[5] = 'Z';  // behind the NUL that ends "AB"
  const auto before = engine::db().pager->TEST_counters();
  ASSERT_EQ(db_modify(kRec, changed.data()), DB_OK);
  const auto after = engine::db().pager->TEST_counters();
  EXPECT_EQ(after.reads - before.reads, 1u) << "slot read and slot write only";
  EXPECT_EQ(after.writes - before.writes, 1u) << "slot read and slot write only";
}

TEST_F(RecordsTest, RekeyingTheMiddleOfThreeEqualValuesMovesExactlyItsEntry) {
  store("X", 10, "1");
  const std::uint32_t middle = store("X", 10, "2");
  store("X", 10, "3");
  store("Z", 10, "4");
  make_current(middle);
  ASSERT_EQ(db_modify(kRec, person("Y", 10, "2").data()), DB_OK);
  EXPECT_EQ(walk("Name"), (Ids{"1", "3", "2", "4"}));
  EXPECT_EQ(walk("Age"), (Ids{"1", "2", "3", "4"})) << "the unchanged key is not re-keyed";
  EXPECT_EQ(name_entries(), (Ids{"X", "X", "Y", "Z"}));
  // The record stays current; the Name position is on its new entry.
  make_current(middle);
  ASSERT_EQ(db_modify(kRec, person("Y", 5, "2").data()), DB_OK);
  EXPECT_EQ(current(), middle);
  EXPECT_EQ(walk("Age"), (Ids{"2", "1", "3", "4"}));
}

TEST_F(RecordsTest, RekeyingTheOnlyRecordEmptiesTheKeyAndCreatesItAgain) {
  store("A", 1, "1");
  ASSERT_EQ(db_modify(kRec, person("B", 2, "1").data()), DB_OK);
  EXPECT_EQ(name_entries(), Ids{"B"});
  const Bytes key = file_bytes(key_name(0));
  EXPECT_EQ(engine::get16(key.data() + 12), 3) << "no page beyond the two in use";
  EXPECT_EQ(engine::get16(key.data() + 14), 0) << "the freed pages were taken back";
  EXPECT_EQ(walk("Age"), Ids{"1"});
}

TEST_F(RecordsTest, DeletingTheMiddleOfThreeEqualValuesRemovesExactlyItsEntry) {
  store("X", 10, "1");
  const std::uint32_t middle = store("X", 10, "2");
  store("X", 10, "3");
  make_current(middle);
  ASSERT_EQ(db_delete(kRec), DB_OK);
  EXPECT_EQ(walk("Name"), (Ids{"1", "3"}));
  EXPECT_EQ(walk("Age"), (Ids{"1", "3"}));
}

TEST_F(RecordsTest, DeleteClearsTheWholeCurrency) {
  store("A", 1, "1");
  store("B", 2, "2");
  ASSERT_EQ(db_delete(kRec), DB_OK);
  std::array<unsigned char, 36> c{};
  c.fill(0xEE);
  ASSERT_EQ(db_get_currency(kRec, c.data()), DB_OK);
  EXPECT_EQ(c, (std::array<unsigned char, 36>{}));
  Bytes d(1024, 0);
  EXPECT_EQ(db_seek_next(kRec, "Name"), DB_NO_CURRENCY);
  EXPECT_EQ(db_fetch_next(kRec, "Age", d.data()), DB_NO_CURRENCY);
  dos::fault::reset();
  EXPECT_EQ(db_modify(kRec, person("C", 3, "3").data()), DB_NO_CURRENCY);
  EXPECT_EQ(db_delete(kRec), DB_NO_CURRENCY);
  EXPECT_EQ(dos::fault::calls(dos::fault::Op::Seek), 0) << "nothing touched";
  EXPECT_EQ(walk("Name"), Ids{"1"});
}

TEST_F(RecordsTest, SlotsAreReusedMostRecentlyFreedFirst) {
  std::vector<std::uint32_t> rn;
  for (int i = 1; i <= 10; ++i) rn.push_back(store("N" + std::to_string(i), 1, std::to_string(i)));
  const long size = file_size(data_name(0));
  for (std::uint32_t victim : {5u, 9u}) {
    make_current(victim);
    ASSERT_EQ(db_delete(kRec), DB_OK);
  }
  EXPECT_EQ(store("NEW1", 1, "new1"), 9u);
  EXPECT_EQ(store("NEW2", 1, "new2"), 5u);
  EXPECT_EQ(store("NEW3", 1, "new3"), 11u);
  EXPECT_EQ(file_size(data_name(0)), size);
  // The reused slot's set blocks and data are the new record's.
  Bytes d(1024, 0);
  ASSERT_EQ(db_fetch_key(kRec, "Name", d.data(), name_value("NEW2").data()), DB_OK);
  EXPECT_EQ(note_of(d), "new2");
  EXPECT_EQ(walk("Age").size(), 11u);
}

// A store is held until the commit; a commit that fails in the middle of
// writing the files gives -1 and leaves them as the last commit left them.
TEST_F(RecordsTest, FailedWriteInTheMiddleOfACommitRollsTheStoreBack) {
  store("A", 1, "1");
  ASSERT_EQ(db_flush(), DB_OK);
  const Bytes data = file_bytes(data_name(0));
  const Bytes keys = file_bytes(key_name(0));
  ASSERT_EQ(db_store(kRec, person("B", 2, "2").data()), DB_OK);
  dos::fault::arm(dos::fault::Op::Write, 2);  // the first file write, after the journal's
  EXPECT_EQ(db_close(), DB_IO_ERROR);
  EXPECT_FALSE(db_is_open());
  EXPECT_EQ(file_bytes(data_name(0)), data);
  EXPECT_EQ(file_bytes(key_name(0)), keys);
  ASSERT_EQ(reopen(), DB_OK);
  EXPECT_FALSE(db_rolled_back());  // rolled back by the close already
  EXPECT_EQ(walk("Name"), (Ids{"1"}));
}

// A key file whose entry of a record names another RecordNumber: the walk
// for the record's own entry reaches the end of the key.
class DamagedKeyFileTest : public RecordsTest {
 protected:
  // Three records; the Name entry of record 2 ("B", entry 2 of page 1) is
  // rewritten on disk to name record 7.
  void SetUp() override {
    RecordsTest::SetUp();
    store("A", 10, "1");
    store("B", 20, "2");
    store("C", 30, "3");
    ASSERT_EQ(db_close(), DB_OK);
    std::fstream f(host_file(key_name(0)), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    unsigned char raw[4];
    engine::put32(raw, 7);
    f.seekp(long(engine::page::start(1)) + engine::kPageHeaderSize + 1 * 24);
    f.write(reinterpret_cast<const char*>(raw), 4);
    f.close();
    ASSERT_EQ(reopen(), DB_OK);
    make_current(2);
  }
  // Record numbers of the Name entries, from the file.
  std::vector<std::uint32_t> name_records() {
    EXPECT_EQ(db_flush(), DB_OK);
    const Bytes f = file_bytes(key_name(0));
    std::vector<std::uint32_t> out;
    const unsigned char* pg = f.data() + engine::page::start(1);
    for (unsigned j = 0; j < engine::get16(pg + 4); ++j)
      out.push_back(engine::get32(pg + 10 + j * 24));
    return out;
  }
};

TEST_F(DamagedKeyFileTest, ModifyKeepsTheDataRekeysTheOtherKeysAndReturnsNotFound) {
  EXPECT_EQ(db_modify(kRec, person("D", 40, "2x").data()), DB_NOT_FOUND);
  Bytes d(1024, 0);
  EXPECT_EQ(current(), 2u);
  ASSERT_EQ(db_fetch_current(kRec, d.data()), DB_OK);
  EXPECT_EQ(note_of(d), "2x") << "the data is written";
  EXPECT_EQ(name_entries(), (Ids{"A", "B", "C"})) << "the damaged key is left as it was";
  EXPECT_EQ(name_records(), (std::vector<std::uint32_t>{1, 7, 3}));
  EXPECT_EQ(walk("Age"), (Ids{"1", "3", "2x"})) << "the sound key is re-keyed";
}

TEST_F(DamagedKeyFileTest, DeleteFreesTheSlotRemovesTheOtherEntriesAndReturnsNotFound) {
  EXPECT_EQ(db_delete(kRec), DB_NOT_FOUND);
  EXPECT_EQ(current(), 0u);
  EXPECT_EQ(walk("Age"), (Ids{"1", "3"}));
  EXPECT_EQ(name_records(), (std::vector<std::uint32_t>{1, 7, 3}));
  EXPECT_EQ(store("E", 50, "5"), 2u) << "the slot was freed";
}

}  // namespace

namespace {

// Deleting records that are still linked in a set: the record is taken out
// of its chains first, so no set pointer is left naming the freed slot.
class DeleteLinkedTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(open_db(tools::DictWriter()
                          .record("C_OWNER", {{"Name", 0x01, 8, true, 0}})
                          .record("D_MEMBER", {{"Name", 0x01, 8, true, 0}})
                          .set("C_OWNER", "D_MEMBER")),
              DB_OK);
  }
  static Bytes name8(const std::string& s) {
    Bytes b(8, 0);
    std::memcpy(b.data(), s.data(), s.size());
    return b;
  }
  static void add_member(const std::string& name) {
    ASSERT_EQ(db_store("D_MEMBER", name8(name).data()), DB_OK);
    ASSERT_EQ(db_connect("C_OWNER", "D_MEMBER"), DB_OK);
  }
  static Ids members() {
    Ids out;
    Bytes d(1024, 0);
    for (DbStatus st = db_fetch_member_first("C_OWNER", "D_MEMBER", d.data());
         st == DB_OK && out.size() < 100;
         st = db_fetch_member_next("C_OWNER", "D_MEMBER", d.data()))
      out.push_back(text_at(d.data(), 8));
    return out;
  }
};

TEST_F(DeleteLinkedTest, ConnectedMemberLeavesItsChainFirst) {
  ASSERT_EQ(db_store("C_OWNER", name8("OWNER").data()), DB_OK);
  add_member("M1");
  add_member("M2");
  add_member("M3");
  Bytes d(1024, 0);
  ASSERT_EQ(db_fetch_key("D_MEMBER", "Name", d.data(), name8("M2").data()), DB_OK);
  ASSERT_EQ(db_delete("D_MEMBER"), DB_OK);
  EXPECT_EQ(members(), (Ids{"M1", "M3"}));
  ASSERT_EQ(db_fetch_key("D_MEMBER", "Name", d.data(), name8("M3").data()), DB_OK);
  ASSERT_EQ(db_delete("D_MEMBER"), DB_OK);
  EXPECT_EQ(members(), (Ids{"M1"}));
  // The freed slots come back unlinked.
  ASSERT_EQ(db_store("D_MEMBER", name8("M4").data()), DB_OK);
  EXPECT_EQ(db_fetch_owner("C_OWNER", "D_MEMBER", d.data()), DB_NO_OWNER);
}

TEST_F(DeleteLinkedTest, OwnerLetsGoOfItsMembersFirst) {
  ASSERT_EQ(db_store("C_OWNER", name8("OWNER").data()), DB_OK);
  add_member("M1");
  add_member("M2");
  ASSERT_EQ(db_delete("C_OWNER"), DB_OK);
  Bytes d(1024, 0);
  for (const char* m : {"M1", "M2"}) {
    ASSERT_EQ(db_fetch_key("D_MEMBER", "Name", d.data(), name8(m).data()), DB_OK);
    EXPECT_EQ(db_fetch_owner("C_OWNER", "D_MEMBER", d.data()), DB_NO_OWNER) << m;
  }
  // A new owner in the freed slot starts without members.
  ASSERT_EQ(db_store("C_OWNER", name8("NEW").data()), DB_OK);
  EXPECT_EQ(db_fetch_member_first("C_OWNER", "D_MEMBER", d.data()), DB_NOT_FOUND);
}

}  // namespace
