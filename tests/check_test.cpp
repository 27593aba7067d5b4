// `vlcdb check`: a database built by the engine is sound; each kind of
// damage is reported with a line naming the file, the place and the fault;
// damaged and garbage files never crash or hang it; usage and exit codes;
// the passes run side by side tell what they tell one after another.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/check_passes.h"
#include "engine/layout.h"
#include "platform/env.h"
#include "tests/doubles/fault_env.h"
#include "tests/support/app_run.h"
#include "tests/support/engine_fixture.h"
#include "tools/standard_dict.h"

namespace {

using engine::get16;
using engine::get32;
using engine::put16;
using engine::put32;
using testing_support::EngineTest;
using tools::DictWriter;

// Owners with two keys, members in a sorted and an unsorted set, an
// unkeyed type.  B_MEMBER's Tag key holds 11 entries a page.
DictWriter check_dictionary() {
  // Field lengths fix the slot and entry sizes used below: 12 + 2 = 14 data bytes for an owner, 40
  // + 2 = 42 for a member. A Tag entry is a 4-byte record number plus 40 key bytes, so behind a
  // 10-byte page head 502 / 44 gives 11 entries a page. Changing a length means changing the
  // constants and the offsets in the damages.
  DictWriter d;
  d.record("A_OWNER", {{"Name", 0x01, 12, true, 0}, {"Rank", 0x82, 2, true, 1}});
  d.record("B_MEMBER", {{"Tag", 0x01, 40, true, 0}, {"Value", 0x02, 2}});
  d.record("C_LIST", {{"Title", 0x01, 8, true, 0}});
  d.record("D_LONE", {{"Id", 0x82, 2}, {"Note", 0x01, 10}});
  // The A_OWNER set is kept in order of Value, the member's field at index 1; the C_LIST set has
  // no order. B_MEMBER is a member of both, so each of its slots carries two link blocks.
  d.set("A_OWNER", "B_MEMBER", true, 1);
  d.set("C_LIST", "B_MEMBER");
  return d;
}

// Indexes follow the order of the record() calls above, and the table files are numbered the same
// way: type 1 is VL010001, type 2 is VL010002.
constexpr int kOwner = 0, kMember = 1, kList = 2, kLone = 3;
// A slot is 6 bytes of head, then the link blocks, then the data. Owning one set costs 8 bytes,
// with the first member's number at slot offset 6.
constexpr unsigned kOwnerSlot = 6 + 8 + 14;    // 28
// Two memberships of 12 bytes each make 24, so a member's data starts at slot offset 30 and its
// Value, behind the 40-byte Tag, at 70.
constexpr unsigned kMemberSlot = 6 + 24 + 42;  // 72
// Slot offsets of a member's two link blocks. Within a block the owner's number is at +0, prev at
// +4 and next at +8, 0 standing for none; the damages patch these places directly.
constexpr unsigned kSortedBlock = 6, kListBlock = 18;

// Builds a small database through the engine, closes it, and then lets each test patch the files
// as plain bytes and run the command on them. The using lines make inherited names public, because
// Garbler and the damage lambdas reach them from outside the class.
class CheckTest : public EngineTest {
 public:
  using EngineTest::data_name;
  using EngineTest::file_size;
  using EngineTest::key_name;
  // The database has to be closed before a test starts, since from then on the tests read and
  // overwrite the files behind the engine's back.
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(open_db(check_dictionary()), DB_OK);
    build();
    ASSERT_EQ(db_close(), DB_OK);
  }

  // 3 owners, 2 lists, 30 members in both sets, then deletions of members
  // and of an owner, so that slots and key pages are freed.
  void build() {
    // Ranks run 100, 99, 98, so the order of the Rank key is the reverse of the order of the names
    // and of storing.
    for (int i = 0; i < 3; ++i) {
      unsigned char data[14] = {};
      std::snprintf(reinterpret_cast<char*>(data), 12, "OWNER%d", i);
      put16(data + 12, std::uint16_t(100 - i));
      ASSERT_EQ(db_store("A_OWNER", data), DB_OK);
      owners.push_back(current("A_OWNER"));
    }
    for (int i = 0; i < 2; ++i) {
      unsigned char data[8] = {};
      std::snprintf(reinterpret_cast<char*>(data), 8, "LIST%d", i);
      ASSERT_EQ(db_store("C_LIST", data), DB_OK);
      lists.push_back(current("C_LIST"));
    }
    // 7 and 30 share no factor, so (i * 7) % 30 gives every number from 0 to 29 once: the Tags are
    // distinct but arrive out of order (00, 07, 14, 21, 28, 05, ...). (i * 13) % 9 repeats, so
    // owner 0 gets the Values 0, 3, 6, 0, 3, 6 and so on, which puts equal sort values on one
    // chain.
    for (int i = 0; i < 30; ++i) {
      unsigned char data[42] = {};
      std::snprintf(reinterpret_cast<char*>(data), 40, "MEMBER %02d", (i * 7) % 30);
      put16(data + 40, std::uint16_t((i * 13) % 9));
      ASSERT_EQ(db_store("B_MEMBER", data), DB_OK);
      const RecordNumber m = current("B_MEMBER");
      members.push_back(m);
      // Storing has made the new member current; now its owner is made current as well, so that
      // the connect joins these two. Members go round the 3 owners and the 2 lists in turn.
      make_current("A_OWNER", owners[std::size_t(i) % 3]);
      ASSERT_EQ(db_connect("A_OWNER", "B_MEMBER"), DB_OK);
      make_current("C_LIST", lists[std::size_t(i) % 2]);
      ASSERT_EQ(db_connect("C_LIST", "B_MEMBER"), DB_OK);
    }
    // D_LONE has no key and takes part in no set, so it gives the check a type with nothing but
    // data slots.
    for (int i = 0; i < 4; ++i) {
      unsigned char data[12] = {};
      put16(data, std::uint16_t(i));
      ASSERT_EQ(db_store("D_LONE", data), DB_OK);
    }
    // Free members by key order, emptying the first Tag page, then one more.
    unsigned char data[42];
    // Tags are zero-padded, so the first in key order is the lowest number left: this deletes
    // MEMBER 00 to MEMBER 11 and leaves 18 records, a count a later test spells out. freed_members
    // keeps the order of deletion, so back() is the head of the free slot list and [0] its end.
    for (int i = 0; i < 12; ++i) {
      ASSERT_EQ(db_fetch_first("B_MEMBER", "Tag", data), DB_OK);
      freed_members.push_back(current("B_MEMBER"));
      ASSERT_EQ(db_delete("B_MEMBER"), DB_OK);
    }
    // Six members of this owner survived the deletions above, so the owner is deleted while its
    // chain is not empty. Owners 0 and 1 keep six members each, which the set damages need.
    make_current("A_OWNER", owners[2]);
    ASSERT_EQ(db_delete("A_OWNER"), DB_OK);
    freed_owner = owners[2];
  }

  // Runs the command on the fixture's directory with the fixture's dictionary. The extra text is
  // appended as it stands and so must bring its own leading space.
  testing_support::RunResult check(const std::string& extra = "") {
    return testing_support::run_vlcdb("check " + dir_.path() + " --dict " + kDictName + extra);
  }

  std::vector<unsigned char> read(const std::string& name) { return file_bytes(name); }
  // Replaces the whole file. Truncating matters for the damages that shorten a file: without it
  // the old tail would stay.
  void write(const std::string& name, const std::vector<unsigned char>& b) {
    std::ofstream out(host_file(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }

  // The Tag key's pages in chain order.
  std::vector<unsigned> tag_pages() {
    // Reads the file afresh on each call, so after a damage it follows the damaged links. The walk
    // starts at first_page[0] in the header (offset 16) and ends at link 0 or after 50 pages,
    // which keeps a cycle from looping for ever.
    std::vector<unsigned char> k = read(key_name(kMember));
    std::vector<unsigned> pages;
    for (unsigned p = get16(&k[16]); p != 0 && pages.size() < 50;
         p = engine::page::next(&k[engine::page::start(p)]))
      pages.push_back(p);
    return pages;
  }
  // Offsets the tests add to a page's start: prev at +0, next at +2, the number of entries at +4,
  // the full flag in bit 0 of the byte at +8, and the entries from +10.
  static std::size_t page_at(unsigned p) { return engine::page::start(p); }
  static std::size_t member_at(RecordNumber n) { return engine::slot::file_offset(n, kMemberSlot); }
  static std::size_t owner_at(RecordNumber n) { return engine::slot::file_offset(n, kOwnerSlot); }

  // A live member on owner 0's sorted chain with a predecessor, and that one.
  std::pair<RecordNumber, RecordNumber> sorted_pair() {
    // Takes owner 0's first member, then that member's next link. The pair is (first, second), so
    // .second is the one with a predecessor. The damages using it change owner, prev or Value but
    // neither of the two links read here, so the expected lines find the same pair after the
    // damage.
    std::vector<unsigned char> o = read(data_name(kOwner));
    std::vector<unsigned char> m = read(data_name(kMember));
    RecordNumber first = get32(&o[owner_at(owners[0]) + 6]);
    RecordNumber second = get32(&m[member_at(first) + kSortedBlock + 8]);
    return {first, second};
  }

  // Numbers as the engine gave them out, in order of storing. owners and members still hold the
  // numbers of records deleted later.
  std::vector<RecordNumber> owners, lists, members, freed_members;
  RecordNumber freed_owner = 0;
  // Needed where the damage overwrites the very number its report has to name, so that it can no
  // longer be read from the files.
  RecordNumber lost = 0, doubled = 0;  // noted by a damage for its report
};

TEST_F(CheckTest, ADatabaseBuiltByTheEngineIsSound) {
  const testing_support::RunResult r = check();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "check: 0 problems in 4 record types\n");
  // The build freed slots and a key page, so those lists were walked.
  std::vector<unsigned char> k = read(key_name(kMember));
  // Offset 14 of a key file's header is the head of its free page list, and offset 16 of a data
  // file's header the head of its free slot list. A zero in either would mean the sound run had
  // walked an empty list and proved less.
  EXPECT_NE(get16(&k[14]), 0) << "no free key page";
  std::vector<unsigned char> d = read(data_name(kMember));
  EXPECT_NE(get32(&d[16]), 0u) << "no free slot";
}

TEST_F(CheckTest, TheStandardDictionaryIsTheDefaultAndMissingFilesAreEmpty) {
  testing_support::TempDir other;
  // Only a dictionary is written here, under the name the command looks for when no --dict is
  // given. None of its 6 record types has a table file, and that must count as empty tables, not
  // as problems.
  ASSERT_TRUE(tools::standard_dictionary().write(other.file("VL01CDB.DBD")));
  const testing_support::RunResult r = testing_support::run_vlcdb("check " + other.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "check: 0 problems in 6 record types\n");
  // testing_support::RunResult in the directory itself, without arguments.
  const testing_support::RunResult here =
      testing_support::run_vlcdb("check");  // the test's cwd has no dictionary
  EXPECT_EQ(here.status, 2) << here.out;
}

TEST_F(CheckTest, UsageAndUnopenableDatabasesExitWith2) {
  // One case each for an unknown option, a directory too many, a dictionary that does not exist
  // and a directory that does not exist. Status 2 sets them apart from status 1, which means the
  // check ran and found problems.
  for (const std::string& args :
       {std::string("check ") + dir_.path() + " --bogus", std::string("check a b"),
        std::string("check ") + dir_.path() + " --dict NOSUCH.DBD",
        std::string("check /nonexistent/dir")}) {
    SCOPED_TRACE(args);
    const testing_support::RunResult r = testing_support::run_vlcdb(args);
    EXPECT_EQ(r.status, 2) << r.out;
  }
}

// One row of the damage table. apply patches the files, the check runs, and only then expected is
// called, so expected may use just what the damage left readable or what apply noted in the
// fixture.
struct Damage {
  const char* name;
  std::function<void(CheckTest&)> apply;
  // Lines the report must hold (built after the damage, from the files).
  std::function<std::vector<std::string>(CheckTest&)> expected;
};

TEST_F(CheckTest, EachDamageIsReportedWithItsPlace) {
  const std::string K = "VL010001.KEY", D = "VL010001.DAT", O = "VL010000.DAT";
  const std::vector<Damage> damages = {
      {"broken next link of a key page",
       [](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         // Offset 2 of a page is its next link. Page 200 lies far beyond the few pages of this
         // file, so the link must be refused by comparing it with next_page (header offset 12).
         put16(&b[page_at(t.tag_pages()[0]) + 2], 200);
         t.write(key_name(kMember), b);
       },
       [&](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         const unsigned p = get16(&b[16]);
         return std::vector<std::string>{K + ": page " + std::to_string(p) +
                                         ": key Tag: next names page 200, beyond next_page " +
                                         std::to_string(get16(&b[12]))};
       }},
      {"first page of a key beyond the file",
       [](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         put16(&b[16], 200);
         t.write(key_name(kMember), b);
       },
       [&](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         return std::vector<std::string>{
             K + ": header: key Tag: first_page[0] names page 200, beyond next_page " +
             std::to_string(get16(&b[12]))};
       }},
      {"first page of a key on the free list",
       [](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         // The free list now starts at the first Tag page, so that page is claimed twice. The
         // report blames the link from the key to the page, not the free list.
         put16(&b[14], std::uint16_t(t.tag_pages()[0]));
         t.write(key_name(kMember), b);
       },
       [&](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         return std::vector<std::string>{K + ": header: key Tag: first_page[0] names page " +
                                         std::to_string(get16(&b[14])) +
                                         ", which is on the free list"};
       }},
      {"free list head beyond the file",
       [](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         put16(&b[14], 300);
         t.write(key_name(kMember), b);
       },
       [&](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         return std::vector<std::string>{
             K + ": header: free list: free_page names page 300, beyond next_page " +
             std::to_string(get16(&b[12]))};
       }},
      {"next link skipping a page",
       [](CheckTest& t) {
         // Needs at least three pages in the Tag chain. The first page is linked straight to the
         // third, while the third still names the second as its prev.
         auto pages = t.tag_pages();
         auto b = t.read(key_name(kMember));
         put16(&b[page_at(pages[0]) + 2], std::uint16_t(pages[2]));
         t.write(key_name(kMember), b);
       },
       [&](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         const unsigned p1 = get16(&b[16]);
         const unsigned p3 = get16(&b[page_at(p1) + 2]);
         // The skipped page can no longer be found by walking the chain, but the third page's prev
         // was left alone and still gives its number. Two lines are due: the prev that does not
         // match, and the page nothing leads to.
         const unsigned p2 = get16(&b[page_at(p3)]);  // p3's prev: the skipped page
         return std::vector<std::string>{
             K + ": page " + std::to_string(p3) + ": key Tag: prev is " + std::to_string(p2) +
                 ", expected " + std::to_string(p1),
             K + ": page " + std::to_string(p2) + ": in no key chain and not on the free list"};
       }},
      {"unsorted page",
       [](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         // Entries start 10 bytes into the page and are 44 bytes long. Swapping the first two
         // whole keeps each key with its own record number, so the order is the only thing wrong.
         const std::size_t at = page_at(t.tag_pages()[0]) + 10;
         std::swap_ranges(b.begin() + long(at), b.begin() + long(at + 44),
                          b.begin() + long(at + 44));
         t.write(key_name(kMember), b);
       },
       [&](CheckTest& t) {
         return std::vector<std::string>{K + ": page " + std::to_string(t.tag_pages()[0]) +
                                         ": key Tag: entry 2 orders before entry 1"};
       }},
      {"member naming a freed owner",
       [](CheckTest& t) {
         auto b = t.read(data_name(kMember));
         // Only the owner field of the second member changes; it stays linked on owner 0's chain.
         // That makes two faults, seen from two sides: the chain it is on disagrees with the owner
         // it names, and the owner it names is a freed slot.
         put32(&b[member_at(t.sorted_pair().second) + kSortedBlock], t.freed_owner);
         t.write(data_name(kMember), b);
       },
       [&](CheckTest& t) {
         const std::string m = std::to_string(t.sorted_pair().second);
         const std::string o = std::to_string(t.freed_owner);
         return std::vector<std::string>{
             D + ": record #" + m + ": set A_OWNER/B_MEMBER: owner is #" + o +
                 ", but it is on the chain of owner #" + std::to_string(t.owners[0]),
             D + ": record #" + m + ": set A_OWNER/B_MEMBER: owner #" + o + " is a freed slot"};
       }},
      {"owner naming a freed member",
       [](CheckTest& t) {
         auto b = t.read(data_name(kOwner));
         put32(&b[owner_at(t.owners[1]) + 6], t.freed_members[0]);
         t.write(data_name(kOwner), b);
       },
       [&](CheckTest& t) {
         return std::vector<std::string>{O + ": record #" + std::to_string(t.owners[1]) +
                                         ": set A_OWNER/B_MEMBER: first names member #" +
                                         std::to_string(t.freed_members[0]) + ", a freed slot"};
       }},
      {"cycle in the free list of slots",
       [](CheckTest& t) {
         auto b = t.read(data_name(kMember));
         // The oldest freed slot (end of the chain) links back to the head.
         put32(&b[member_at(t.freed_members[0]) + 2], t.freed_members.back());
         t.write(data_name(kMember), b);
       },
       [&](CheckTest& t) {
         return std::vector<std::string>{D + ": free list: cycle: slot #" +
                                         std::to_string(t.freed_members.back()) +
                                         " comes round again"};
       }},
      {"cycle in the free list of pages",
       [](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         const unsigned f = get16(&b[14]);
         // The first free page is made its own successor, the shortest cycle there is. A free page
         // keeps its link at the same offset as a page in a chain.
         put16(&b[page_at(f) + 2], std::uint16_t(f));
         t.write(key_name(kMember), b);
       },
       [&](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         const std::string f = std::to_string(get16(&b[14]));
         return std::vector<std::string>{K + ": page " + f + ": free list: next names page " + f +
                                         " again: a cycle"};
       }},
      {"page in a chain and on the free list",
       [](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         put16(&b[14], std::uint16_t(t.tag_pages()[1]));
         t.write(key_name(kMember), b);
       },
       [&](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         const unsigned p = get16(&b[14]);
         // Looks for the page before p in the Tag chain, because the line is placed at the page
         // whose next link leads to p. The damage touched only the free list head, so the chain
         // can still be walked.
         unsigned before = 0;
         for (unsigned q : t.tag_pages()) {
           if (q == p) break;
           before = q;
         }
         return std::vector<std::string>{K + ": page " + std::to_string(before) +
                                         ": key Tag: next names page " + std::to_string(p) +
                                         ", which is on the free list"};
       }},
      {"truncated data file",
       [](CheckTest& t) {
         auto b = t.read(data_name(kMember));
         // Drops the last 2048-byte block except for its first 100 bytes, so the file ends inside
         // a block.
         b.resize(b.size() - 2048 + 100);
         t.write(data_name(kMember), b);
       },
       [&](CheckTest& t) {
         auto b = t.read(data_name(kMember));
         const unsigned nr = get32(&b[12]);
         // The size needed is a 32-byte header plus the slots rounded up to whole blocks of 2048.
         // With next_record 31 that is 30 * 72 = 2160 bytes, rounded up to 4096, so 4128 in all.
         return std::vector<std::string>{
             D + ": header: file is " + std::to_string(b.size()) + " bytes, next_record " +
             std::to_string(nr) + " needs " +
             std::to_string(32 + ((nr - 1) * kMemberSlot + 2047) / 2048 * 2048)};
       }},
      {"wrong slot length",
       [](CheckTest& t) {
         auto b = t.read(data_name(kMember));
         // Offset 20 of a data file's header is the slot length; 72 is kMemberSlot, which the
         // dictionary's fields and sets add up to.
         put16(&b[20], 70);
         t.write(data_name(kMember), b);
       },
       [&](CheckTest&) {
         return std::vector<std::string>{D +
                                         ": header: slot_length is 70, the dictionary gives 72"};
       }},
      {"wrong file name in a header",
       [](CheckTest& t) {
         auto b = t.read(key_name(kList));
         // The header starts with the file's own name, and index 7 is the last digit before the
         // dot: VL010002.key becomes VL010009.key.
         b[7] = '9';
         t.write(key_name(kList), b);
       },
       [&](CheckTest&) {
         return std::vector<std::string>{
             "VL010002.KEY: header: file_name is \"VL010009.key\", expected \"VL010002.key\""};
       }},
      {"key entry naming a freed slot",
       [](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         // An entry begins with its record number, so this redirects entry 1 of the first page and
         // leaves its key bytes alone.
         put32(&b[page_at(t.tag_pages()[0]) + 10], t.freed_members[3]);
         t.write(key_name(kMember), b);
       },
       [&](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         return std::vector<std::string>{K + ": page " + std::to_string(t.tag_pages()[0]) +
                                         ": key Tag: entry 1 names record #" +
                                         std::to_string(t.freed_members[3]) + ", a freed slot"};
       }},
      {"record with two entries and one without",
       [](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         const std::size_t at = page_at(t.tag_pages()[0]) + 10;
         // Entry 2 gets the record number of entry 1 but keeps its own key. One record is then
         // listed twice, another not at all, and entry 2's key no longer matches the record it
         // names, hence three lines. Both numbers are noted first, because the lost one is gone
         // from this page afterwards.
         t.lost = get32(&b[at + 44]);
         t.doubled = get32(&b[at]);
         put32(&b[at + 44], t.doubled);
         t.write(key_name(kMember), b);
       },
       [&](CheckTest& t) {
         return std::vector<std::string>{
             K + ": key Tag: record #" + std::to_string(t.doubled) + " has 2 entries",
             K + ": key Tag: record #" + std::to_string(t.lost) + " has no entry",
             K + ": page " + std::to_string(t.tag_pages()[0]) +
                 ": key Tag: entry 2 differs from the value in record #" +
                 std::to_string(t.doubled)};
       }},
      {"prev link not mirroring next",
       [](CheckTest& t) {
         auto b = t.read(data_name(kMember));
         // Offset 4 of the link block is prev. The first member still names this one as next, so
         // the two directions disagree.
         put32(&b[member_at(t.sorted_pair().second) + kSortedBlock + 4], 0);
         t.write(data_name(kMember), b);
       },
       [&](CheckTest& t) {
         return std::vector<std::string>{D + ": record #" + std::to_string(t.sorted_pair().second) +
                                         ": set A_OWNER/B_MEMBER: prev is #0, expected #" +
                                         std::to_string(t.sorted_pair().first)};
       }},
      {"sorted set out of order",
       [](CheckTest& t) {
         auto b = t.read(data_name(kMember));
         // 30 is where the data starts and 40 the length of Tag, so this is the Value of the
         // chain's first member. The build stores Values from 0 to 8, so with 30000 in front the
         // second member orders before the first.
         put16(&b[member_at(t.sorted_pair().first) + 30 + 40], 30000);
         t.write(data_name(kMember), b);
       },
       [&](CheckTest& t) {
         return std::vector<std::string>{
             D + ": record #" + std::to_string(t.sorted_pair().second) +
             ": set A_OWNER/B_MEMBER: out of order: its Value orders before that of #" +
             std::to_string(t.sorted_pair().first)};
       }},
      {"full flag and trailing bytes",
       [](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         const std::size_t at = page_at(t.tag_pages().back());
         // Flips the full flag, whichever way it stood, and sets the last byte of the 512-byte
         // page. Eleven entries end at 10 + 11 * 44 = 494, so byte 511 lies behind the entries
         // however many the page holds.
         b[at + 8] ^= 1;
         b[at + 511] = 0x77;
         t.write(key_name(kMember), b);
       },
       [&](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         const std::size_t at = page_at(t.tag_pages().back());
         const std::string p = "page " + std::to_string(t.tag_pages().back());
         const unsigned n = get16(&b[at + 4]);
         // The flag is read after the flip, so the line states the wrong value now in the file
         // along with the unchanged number of entries.
         return std::vector<std::string>{
             K + ": " + p + ": key Tag: full flag is " + ((b[at + 8] & 1) ? "set" : "clear") +
                 " with " + std::to_string(n) + " of 11 entries",
             K + ": " + p + ": key Tag: bytes after entry " + std::to_string(n) + " are not zero"};
       }},
      {"lost key page",
       [](CheckTest& t) {
         auto k = t.read(key_name(kList));
         // next_page is raised by one and the file grows by a zeroed page of 512 bytes, so size
         // and header agree and the only fault is that nothing links to the new page. Its number
         // is the old next_page, which is why the expected line subtracts 1.
         put16(&k[12], std::uint16_t(get16(&k[12]) + 1));
         k.resize(k.size() + 512, 0);
         t.write(key_name(kList), k);
       },
       [&](CheckTest& t) {
         auto k = t.read(key_name(kList));
         return std::vector<std::string>{"VL010002.KEY: page " + std::to_string(get16(&k[12]) - 1) +
                                         ": in no key chain and not on the free list"};
       }},
      {"member not on the chain of the owner it names",
       [](CheckTest& t) {
         auto b = t.read(data_name(kMember));
         // Detached from list 0's chain by its neighbours only.
         auto o = t.read(data_name(kList));
         // A C_LIST slot is 6 + 8 + 8 = 22 bytes. The list is pointed at its second member and
         // that member's prev is cleared, so the chain is sound in itself; the old first member
         // still names the list as owner, and only that is left to report.
         const RecordNumber first = get32(&o[engine::slot::file_offset(t.lists[0], 22) + 6]);
         const RecordNumber second = get32(&b[member_at(first) + kListBlock + 8]);
         put32(&o[engine::slot::file_offset(t.lists[0], 22) + 6], second);
         put32(&b[member_at(second) + kListBlock + 4], 0);
         t.lost = first;
         t.write(data_name(kList), o);
         t.write(data_name(kMember), b);
       },
       [&](CheckTest& t) {
         return std::vector<std::string>{D + ": record #" + std::to_string(t.lost) +
                                         ": set C_LIST/B_MEMBER: names owner #" +
                                         std::to_string(t.lists[0]) + ", but is not on its chain"};
       }},
  };

  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // A fresh copy of the sound files for every damage.
    testing_support::TempDir saved;
    // The copy is taken before the damage and put back after it, so each row starts from the same
    // sound bytes and the rows do not depend on their order.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::copy(e.path(), saved.path() / e.path().filename());
    d.apply(*this);
    const testing_support::RunResult r = check();
    EXPECT_EQ(r.status, 1) << r.out;
    // Each line is searched for, not the whole output compared, as one damage may well cause
    // further lines. The newline appended keeps a longer line with the same beginning from
    // passing.
    for (const std::string& line : d.expected(*this))
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << r.out;
    EXPECT_NE(r.out.find("problem"), std::string::npos);
    // Cuts out the last line. The search starts before the final newline and so finds the one that
    // ends the line before: in "a\nb\n" it finds index 1 and the cut gives "b\n".
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_TRUE(last.rfind("check: ", 0) == 0 && last.find(" found\n") != std::string::npos)
        << last;
    for (const auto& e : std::filesystem::directory_iterator(saved.path()))
      std::filesystem::copy(e.path(), dir_.path() / e.path().filename(),
                            std::filesystem::copy_options::overwrite_existing);
  }
  // Shows that the last restore brought the sound database back, so the rows really were
  // independent.
  EXPECT_EQ(check().status, 0);
}

// A key file deleted or cut below its header while its type holds records:
// one line says so, not one per record.
TEST_F(CheckTest, AMissingKeyFileIsSaidAsSuchInOneLine) {
  // Read once while the file is whole; both rounds write these bytes back, so the second does not
  // start from the first one's damage.
  const std::vector<unsigned char> sound = read(key_name(kMember));
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "deleted" : "cut below its header");
    if (deleted)
      std::filesystem::remove(host_file(key_name(kMember)));
    else
      write(key_name(kMember), std::vector<unsigned char>(sound.begin(), sound.begin() + 20));
    const testing_support::RunResult r = check();
    // The whole output is compared, which is what proves that one line stands for all 18 records
    // and that the key passes add nothing of their own.
    EXPECT_EQ(r.status, 1);
    // A file found is named as the directory has it, a missing one as the
    // engine names it.
    EXPECT_EQ(r.out, (deleted ? std::string("VL010001.KEY") : key_name(kMember)) + ": file: " +
                         std::string(deleted ? "is missing" : "is shorter than its header") +
                         ", so none of the 18 records has a key entry (vlcdb repair rebuilds "
                         "it)\ncheck: 1 problem found\n");
    write(key_name(kMember), sound);
  }
  EXPECT_EQ(check().status, 0);
}

// The table files of the fixture with their sound bytes, and a garbled
// copy of them written over them (round % 4 picks the kind of garbage).
struct Garbler {
  // Collects the data and key files that exist (file_size is negative for an absent one) and reads
  // each in the same order, so names[i] and sound[i] belong together. Must be built while the
  // files are still sound. The dictionary is not among them, so it stays readable in every round.
  explicit Garbler(CheckTest& t) : test(t) {
    for (int k = 0; k < 4; ++k)
      for (const std::string& n : {CheckTest::data_name(k), CheckTest::key_name(k)})
        if (t.file_size(n) >= 0) names.push_back(n);
    for (const std::string& n : names) sound.push_back(t.read(n));
  }
  void garble(int round) {
    // Starts from the sound bytes each time, so the garbage of one round does not build on that of
    // the round before.
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::vector<unsigned char> b = sound[i];
      switch (round % 4) {
        case 0:  // scattered bytes, headers included
          for (int n = 0; n < 40; ++n) b[rng() % b.size()] = static_cast<unsigned char>(rng());
          break;
        case 1:  // counters and links set to extremes
          // Starts at offset 12, behind the file name, where the counters of the header begin, and
          // moves on 4 to 100 bytes at a time. About half the values are the largest possible; the
          // others are 0 to 63, small enough to pass for real page or record numbers and so to
          // lead the check into wrong links and cycles.
          for (std::size_t at = 12; at + 4 <= b.size(); at += 4 + rng() % 97)
            put32(&b[at], (rng() & 1) ? 0xFFFFFFFFu : rng() % 64);
          break;
        case 2:  // cut short anywhere
          // The new length is anything from 0 to the full size, so an empty file, a cut header and
          // an untouched file can all occur.
          b.resize(rng() % (b.size() + 1));
          break;
        default:  // all garbage
          for (unsigned char& c : b) c = static_cast<unsigned char>(rng());
          break;
      }
      test.write(names[i], b);
    }
  }
  CheckTest& test;
  std::vector<std::string> names;
  std::vector<std::vector<unsigned char>> sound;
  // The fixed seed makes every run write the same garbage, so a failing round can be repeated by
  // its number.
  std::mt19937 rng{20240314};
};

TEST_F(CheckTest, GarbageNeverCrashesOrHangsIt) {
  Garbler g(*this);
  // 24 rounds give each of the four kinds six turns, with different bytes each time.
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    g.garble(round);
    const testing_support::RunResult r = check();
    // What is reported is left open, since garbage has no predictable report. Status 2 is not
    // accepted: the dictionary is intact, so the database has to open.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out;
  }
}

// What a check tells: the lines written, the count, the files named.
struct Told {
  // Comparing two of these compares all three members, the lines as one string, so a change in
  // their order counts as a difference too.
  std::string lines;
  int count = 0;
  std::vector<std::string> files;
  bool operator==(const Told&) const = default;
};
// Lets a failed comparison print both reports in readable form.
std::ostream& operator<<(std::ostream& os, const Told& t) {
  return os << t.count << " problems in " << t.files.size() << " files:\n" << t.lines;
}

// The passes of a check on a report writing to a string (or only
// counting), told as above.
template <typename Passes>
Told told(Passes passes, bool lines = true) {
  // open_memstream allocates the buffer and sets text and length; they can be relied on only once
  // the stream is flushed or closed, so fclose comes before the copy. The buffer belongs to the
  // caller, hence the free. With lines false there is no stream, text stays null and free does
  // nothing.
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* out = lines ? open_memstream(&text, &length) : nullptr;
  engine::check::Report r(out);
  passes(r);
  Told t;
  if (out != nullptr) std::fclose(out);
  if (text != nullptr) t.lines.assign(text, length);
  std::free(text);
  t.count = r.count();
  t.files = r.files();
  return t;
}

// Every pass one after another on the calling thread, in check_all's order.
void serial_passes(const engine::check::Snapshot& s, engine::check::Report& r) {
  namespace check = engine::check;
  check::check_dictionary(s, r);
  // The order matters: the data pass of a type yields the state its key pass takes, and the set
  // pass takes the states of all types, so every data file is done first. types is indexed by
  // record type.
  std::vector<check::TypeState> types;
  for (int t = 0; t < s.record_count(); ++t) types.push_back(check::check_data_file(s, t, r));
  for (int t = 0; t < s.record_count(); ++t) check::check_key_file(s, t, types[std::size_t(t)], r);
  check::check_sets(s, types, r);
}

// The passes of every record type on threads of their own (as large files
// get), with damage all over the tables: the same lines in the same order,
// the same count and files, whether the stream is written or only counted
// (the run's check), and when the passes start while the files are read.
TEST_F(CheckTest, PassesSideBySideTellWhatTheyTellOneAfterAnother) {
  namespace check = engine::check;
  Garbler g(*this);
  std::size_t most_files = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    g.garble(round);
    check::Snapshot s;
    std::string reason;
    // Loading succeeds however garbled the tables are, because only the dictionary has to be
    // readable; the damage is left for the passes to tell.
    ASSERT_TRUE(check::load_snapshot(dir_.path(), kDictName, s, reason)) << reason;
    for (const bool lines : {true, false}) {
      const Told serial = told([&](check::Report& r) { serial_passes(s, r); }, lines);
      // The 0 makes the passes take threads whatever the size of the files; the call after it
      // leaves the choice to check_all. Both must match the serial report exactly.
      EXPECT_EQ(told([&](check::Report& r) { check::check_all(s, r, 0); }, lines), serial);
      EXPECT_EQ(told([&](check::Report& r) { check::check_all(s, r); }, lines), serial);
      check::Snapshot loaded;
      EXPECT_EQ(told(
                    [&](check::Report& r) {
                      // ASSERT_TRUE returns from the lambda only, so after a failed load the
                      // comparison outside still runs and shows what had been reported by then.
                      // The snapshot is new for each run, as this call both fills it and checks
                      // it.
                      ASSERT_TRUE(check::load_and_check(dir_.path(), kDictName, loaded, r, reason,
                                                        nullptr, 0));
                    },
                    lines),
                serial);
      most_files = std::max(most_files, serial.files.size());
    }
  }
  // Guards the test itself: if no round gave problems in at least 4 files, there would be little
  // for the threads to put in the wrong order.
  EXPECT_GE(most_files, 4u) << "no round damaged several tables";
}

// A read that fails on a file in the middle of the tables: the files are
// read one after another as before, so the same read fails, and the
// snapshot (but for the bytes, let go) and the report are those of the
// serial check: that file unread (never absent), the others read.
TEST_F(CheckTest, AReadFailingInTheMiddleIsToldAsOneAfterAnother) {
  namespace check = engine::check;
  // Names the files that are there but could not be read, as opposed to absent ones, which count
  // as empty.
  const auto unread = [](const check::Snapshot& s) {
    std::vector<std::string> names;
    for (const auto* files : {&s.data_files, &s.key_files})
      for (const check::FileBytes& f : *files)
        if (f.present && !f.read_ok) names.push_back(f.name);
    return names;
  };
  // From here to the end of the test, file access goes through the fault double, which counts the
  // calls and can make a chosen one fail.
  doubles::FaultEnv faults;
  dos::ScopedEnv use(faults);
  check::Snapshot s;
  std::string reason;
  // A load without faults gives the number of reads, the upper bound for the loop below that fails
  // each of them in turn.
  ASSERT_TRUE(check::load_snapshot(dir_.path(), kDictName, s, reason)) << reason;
  const long reads = faults.calls(doubles::Op::Read);
  bool tried = false;
  for (long nth = 1; nth <= reads; ++nth) {
    // The count has to start again at zero, or the nth read would not be the same one in each
    // round.
    faults.reset();
    faults.arm_errno(doubles::Op::Read, nth, EIO);
    check::Snapshot serial_snapshot;
    // A failed read of the dictionary makes the load itself fail, and then there is no report to
    // compare.
    if (!check::load_snapshot(dir_.path(), kDictName, serial_snapshot, reason)) continue;
    const std::vector<std::string> failed = unread(serial_snapshot);
    // A file of the owners or the members, with files read before and after.
    if (failed.size() != 1 || (strcasecmp(failed[0].c_str(), data_name(kMember).c_str()) != 0 &&
                               strcasecmp(failed[0].c_str(), key_name(kOwner).c_str()) != 0))
      continue;
    SCOPED_TRACE(failed[0]);
    tried = true;
    // Taken right after the serial load, to be compared with the reads of the combined run further
    // down.
    const long serial_reads = faults.calls(doubles::Op::Read);
    const Told serial = told([&](check::Report& r) { serial_passes(serial_snapshot, r); });
    EXPECT_NE(serial.lines.find(failed[0] + ": file: cannot be read"), std::string::npos) << serial;

    // Arms the same read once more, so that the combined run meets the very same failure.
    faults.reset();
    faults.arm_errno(doubles::Op::Read, nth, EIO);
    check::Snapshot loaded;
    const Told side_by_side = told([&](check::Report& r) {
      ASSERT_TRUE(check::load_and_check(dir_.path(), kDictName, loaded, r, reason, nullptr, 0));
    });
    EXPECT_EQ(side_by_side, serial);
    // An equal count shows that the combined run neither stops reading after the failure nor reads
    // a file a second time.
    EXPECT_EQ(faults.calls(doubles::Op::Read), serial_reads);
    ASSERT_EQ(loaded.record_count(), serial_snapshot.record_count());
    using Files = std::vector<check::FileBytes> check::Snapshot::*;
    // Compares the two snapshots file by file. Everything must agree but the bytes: the combined
    // run has released them, while length still tells how much there was.
    for (int t = 0; t < loaded.record_count(); ++t)
      for (const Files files : {&check::Snapshot::data_files, &check::Snapshot::key_files}) {
        const check::FileBytes& a = (loaded.*files)[std::size_t(t)];
        const check::FileBytes& b = (serial_snapshot.*files)[std::size_t(t)];
        SCOPED_TRACE(b.name);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.present, b.present);
        EXPECT_EQ(a.read_ok, b.read_ok);
        EXPECT_EQ(a.error, b.error);
        EXPECT_EQ(a.length, b.length);
        EXPECT_TRUE(a.bytes.empty());  // let go once checked
        // Only the armed read may fail, so every other file, before or after it, must have been
        // read in full.
        if (b.name != failed[0]) {
          EXPECT_TRUE(b.read_ok);
        }
      }
  }
  // Without this the test would pass untried if the loop had skipped every read, for instance
  // because the file names no longer matched.
  EXPECT_TRUE(tried) << "no read of a file in the middle was failed";
}

}  // namespace
