// The maintenance entries under file failures: each run through the runner
// that db_call uses, so that a failure is counted and never committed.  For
// every entry, every file call of a kind that can fail while it runs is made
// to fail in turn; whatever the entry had changed by then, the flush and
// close that follow leave every file of the database as the last commit
// left it, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/maintenance.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/engine_fixture.h"

namespace {

using dos::fault::Op;

constexpr unsigned kPeople = 400;
constexpr unsigned kOwners = 60;

class MaintenanceFaultTest : public testing_support::EngineTest {
 protected:
  // A keyed type of 400 records over many blocks and key pages (every
  // tenth record freed), and a set of owners with members.
  void build() {
    ASSERT_EQ(open_db(tools::DictWriter()
                          .record("A_PEOPLE", {{"Name", 0x01, 8, true, 0}, {"Note", 0x01, 100}})
                          .record("B_OWNER", {{"Name", 0x01, 4}, {"Pad", 0x01, 120}})
                          .record("C_MEMBER", {{"Name", 0x01, 4}})
                          .set("B_OWNER", "C_MEMBER")),
              DB_OK);
    for (unsigned i = 0; i < kPeople; ++i) {
      unsigned char d[108] = {};
      const std::string name = "P" + std::to_string((i * 7919) % kPeople);
      std::memcpy(d, name.data(), name.size());
      ASSERT_EQ(db_store("A_PEOPLE", d), DB_OK);
      people_.push_back(current("A_PEOPLE"));
    }
    for (unsigned i = 0; i < kPeople; i += 10) {
      make_current("A_PEOPLE", people_[i]);
      ASSERT_EQ(db_delete("A_PEOPLE"), DB_OK);
      freed_.push_back(people_[i]);
    }
    std::vector<RecordNumber> live;
    for (unsigned i = 0; i < kPeople; ++i)
      if (i % 10 != 0) live.push_back(people_[i]);
    people_ = live;
    for (unsigned i = 0; i < kOwners; ++i) {
      unsigned char o[124] = {'O'};
      ASSERT_EQ(db_store("B_OWNER", o), DB_OK);
      const RecordNumber owner = current("B_OWNER");
      RecordNumber first = 0, last = 0;
      for (unsigned m = 0; m < 2; ++m) {
        unsigned char d[4] = {'M'};
        ASSERT_EQ(db_store("C_MEMBER", d), DB_OK);
        ASSERT_EQ(db_connect("B_OWNER", "C_MEMBER"), DB_OK);
        (m == 0 ? first : last) = current("C_MEMBER");
      }
      // Laid the other way round: every owner's block changes.
      fixes_.push_back({owner, last, first});
    }
    fixes_.push_back({0, 0, 0});
    ASSERT_EQ(db_close(), DB_OK);
  }

  // Every file of the database's directory with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      all[entry.path().filename().string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  // The names of the files that differ between two such maps ("" when none).
  static std::string differing(const std::map<std::string, std::string>& a,
                               const std::map<std::string, std::string>& b) {
    std::string names;
    for (const auto& [name, bytes] : a)
      if (!b.contains(name) || b.at(name) != bytes) names += name + " ";
    for (const auto& [name, bytes] : b)
      if (!a.contains(name)) names += name + " ";
    return names;
  }

  std::vector<RecordNumber> people_;
  std::vector<RecordNumber> freed_;
  std::vector<OwnerLinksFix> fixes_;
};

struct Entry {
  const char* name;
  DbStatus (*run)(const std::vector<RecordNumber>& people, const std::vector<RecordNumber>& freed,
                  const std::vector<OwnerLinksFix>& fixes);
};

const Entry kEntries[] = {
    {"db_rebuild_keys",
     [](const std::vector<RecordNumber>& people, const std::vector<RecordNumber>&,
        const std::vector<OwnerLinksFix>&) {
       return db_rebuild_keys("A_PEOPLE", people.data(), people.size());
     }},
    {"db_rebuild_free_chain",
     [](const std::vector<RecordNumber>&, const std::vector<RecordNumber>& freed,
        const std::vector<OwnerLinksFix>&) {
       return db_rebuild_free_chain("A_PEOPLE", freed.data(), freed.size());
     }},
    {"db_rebuild_owner_links",
     [](const std::vector<RecordNumber>&, const std::vector<RecordNumber>&,
        const std::vector<OwnerLinksFix>& fixes) {
       return db_rebuild_owner_links("B_OWNER", "C_MEMBER", fixes.data());
     }},
    {"db_empty_table",
     [](const std::vector<RecordNumber>&, const std::vector<RecordNumber>&,
        const std::vector<OwnerLinksFix>&) { return db_empty_table("A_PEOPLE"); }},
};

// Each entry, each kind of call, each call of that kind in turn made to
// fail: the entry gives -1 and counts it; the flush that follows rolls back
// (-1) or finds nothing to commit, and the files are as committed.  At
// least one failure per entry comes after the entry changed something, so
// that its flush has to roll back.
TEST_F(MaintenanceFaultTest, AFailureIsCountedAndNeverCommitted) {
  build();
  const std::map<std::string, std::string> committed = files();
  for (const Entry& entry : kEntries) {
    // The calls of a run without failures, made undone by an abort.
    ASSERT_EQ(reopen(DB_SHARE_DENY_READ_WRITE), DB_OK);
    dos::fault::reset();
    ASSERT_EQ(entry.run(people_, freed_, fixes_), DB_OK) << entry.name;
    std::map<Op, long> calls;
    for (Op op : {Op::Open, Op::Create, Op::Read, Op::Seek}) calls[op] = dos::fault::calls(op);
    db_abort();
    EXPECT_EQ(db_close(), DB_IO_ERROR) << entry.name;
    ASSERT_EQ(differing(files(), committed), "") << entry.name;

    int rolled_back = 0;
    for (const auto& [op, count] : calls) {
      for (long nth = 1; nth <= count; ++nth) {
        const std::string what =
            std::string(entry.name) + " " + doubles::op_name(op) + " " + std::to_string(nth);
        ASSERT_EQ(reopen(DB_SHARE_DENY_READ_WRITE), DB_OK) << what;
        dos::fault::reset();
        dos::fault::arm(op, nth, dos::kErrReadFault);
        const DbStatus st = entry.run(people_, freed_, fixes_);
        dos::fault::reset();
        if (st == DB_OK) {  // the call was not the entry's to fail
          db_abort();
          db_close();
          continue;
        }
        EXPECT_EQ(st, DB_IO_ERROR) << what;
        EXPECT_EQ(db_io_failures(), 1u) << what;
        const DbStatus flushed = db_flush();
        if (flushed == DB_IO_ERROR) ++rolled_back;
        EXPECT_EQ(db_close(), DB_OK) << what;
        EXPECT_EQ(differing(files(), committed), "") << what;
      }
    }
    EXPECT_GT(rolled_back, 0) << entry.name;
  }
}

}  // namespace
