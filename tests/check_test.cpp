// `vlcdb check`: a database built by the engine is sound; each kind of
// damage is reported with a line naming the file, the place and the fault;
// damaged and garbage files never crash or hang it; usage and exit codes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/layout.h"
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
  DictWriter d;
  d.record("A_OWNER", {{"Name", 0x01, 12, true, 0}, {"Rank", 0x82, 2, true, 1}});
  d.record("B_MEMBER", {{"Tag", 0x01, 40, true, 0}, {"Value", 0x02, 2}});
  d.record("C_LIST", {{"Title", 0x01, 8, true, 0}});
  d.record("D_LONE", {{"Id", 0x82, 2}, {"Note", 0x01, 10}});
  d.set("A_OWNER", "B_MEMBER", true, 1);
  d.set("C_LIST", "B_MEMBER");
  return d;
}

constexpr int kOwner = 0, kMember = 1, kList = 2, kLone = 3;
constexpr unsigned kOwnerSlot = 6 + 8 + 14;    // 28
constexpr unsigned kMemberSlot = 6 + 24 + 42;  // 72
constexpr unsigned kSortedBlock = 6, kListBlock = 18;

class CheckTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(open_db(check_dictionary()), DB_OK);
    build();
    ASSERT_EQ(db_close(), DB_OK);
  }

  // 3 owners, 2 lists, 30 members in both sets, then deletions of members
  // and of an owner, so that slots and key pages are freed.
  void build() {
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
    for (int i = 0; i < 30; ++i) {
      unsigned char data[42] = {};
      std::snprintf(reinterpret_cast<char*>(data), 40, "MEMBER %02d", (i * 7) % 30);
      put16(data + 40, std::uint16_t((i * 13) % 9));
      ASSERT_EQ(db_store("B_MEMBER", data), DB_OK);
      const RecordNumber m = current("B_MEMBER");
      members.push_back(m);
      make_current("A_OWNER", owners[std::size_t(i) % 3]);
      ASSERT_EQ(db_connect("A_OWNER", "B_MEMBER"), DB_OK);
      make_current("C_LIST", lists[std::size_t(i) % 2]);
      ASSERT_EQ(db_connect("C_LIST", "B_MEMBER"), DB_OK);
    }
    for (int i = 0; i < 4; ++i) {
      unsigned char data[12] = {};
      put16(data, std::uint16_t(i));
      ASSERT_EQ(db_store("D_LONE", data), DB_OK);
    }
    // Free members by key order, emptying the first Tag page, then one more.
    unsigned char data[42];
    for (int i = 0; i < 12; ++i) {
      ASSERT_EQ(db_fetch_first("B_MEMBER", "Tag", data), DB_OK);
      freed_members.push_back(current("B_MEMBER"));
      ASSERT_EQ(db_delete("B_MEMBER"), DB_OK);
    }
    make_current("A_OWNER", owners[2]);
    ASSERT_EQ(db_delete("A_OWNER"), DB_OK);
    freed_owner = owners[2];
  }

  testing_support::RunResult check(const std::string& extra = "") {
    return testing_support::run_vlcdb("check " + dir_.path() + " --dict " + kDictName + extra);
  }

  std::vector<unsigned char> read(const std::string& name) { return file_bytes(name); }
  void write(const std::string& name, const std::vector<unsigned char>& b) {
    std::ofstream out(host_file(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }

  // The Tag key's pages in chain order.
  std::vector<unsigned> tag_pages() {
    std::vector<unsigned char> k = read(key_name(kMember));
    std::vector<unsigned> pages;
    for (unsigned p = get16(&k[16]); p != 0 && pages.size() < 50;
         p = engine::page::next(&k[engine::page::start(p)]))
      pages.push_back(p);
    return pages;
  }
  static std::size_t page_at(unsigned p) { return engine::page::start(p); }
  static std::size_t member_at(RecordNumber n) { return engine::slot::file_offset(n, kMemberSlot); }
  static std::size_t owner_at(RecordNumber n) { return engine::slot::file_offset(n, kOwnerSlot); }

  // A live member on owner 0's sorted chain with a predecessor, and that one.
  std::pair<RecordNumber, RecordNumber> sorted_pair() {
    std::vector<unsigned char> o = read(data_name(kOwner));
    std::vector<unsigned char> m = read(data_name(kMember));
    RecordNumber first = get32(&o[owner_at(owners[0]) + 6]);
    RecordNumber second = get32(&m[member_at(first) + kSortedBlock + 8]);
    return {first, second};
  }

  std::vector<RecordNumber> owners, lists, members, freed_members;
  RecordNumber freed_owner = 0;
  RecordNumber lost = 0, doubled = 0;  // noted by a damage for its report
};

TEST_F(CheckTest, ADatabaseBuiltByTheEngineIsSound) {
  const testing_support::RunResult r = check();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "check: 0 problems in 4 record types\n");
  // The build freed slots and a key page, so those lists were walked.
  std::vector<unsigned char> k = read(key_name(kMember));
  EXPECT_NE(get16(&k[14]), 0) << "no free key page";
  std::vector<unsigned char> d = read(data_name(kMember));
  EXPECT_NE(get32(&d[16]), 0u) << "no free slot";
}

TEST_F(CheckTest, TheStandardDictionaryIsTheDefaultAndMissingFilesAreEmpty) {
  testing_support::TempDir other;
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
  for (const std::string& args :
       {std::string("check ") + dir_.path() + " --bogus", std::string("check a b"),
        std::string("check ") + dir_.path() + " --dict NOSUCH.DBD",
        std::string("check /nonexistent/dir")}) {
    SCOPED_TRACE(args);
    const testing_support::RunResult r = testing_support::run_vlcdb(args);
    EXPECT_EQ(r.status, 2) << r.out;
  }
}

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
         auto pages = t.tag_pages();
         auto b = t.read(key_name(kMember));
         put16(&b[page_at(pages[0]) + 2], std::uint16_t(pages[2]));
         t.write(key_name(kMember), b);
       },
       [&](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         const unsigned p1 = get16(&b[16]);
         const unsigned p3 = get16(&b[page_at(p1) + 2]);
         const unsigned p2 = get16(&b[page_at(p3)]);  // p3's prev: the skipped page
         return std::vector<std::string>{
             K + ": page " + std::to_string(p3) + ": key Tag: prev is " + std::to_string(p2) +
                 ", expected " + std::to_string(p1),
             K + ": page " + std::to_string(p2) + ": in no key chain and not on the free list"};
       }},
      {"unsorted page",
       [](CheckTest& t) {
         auto b = t.read(key_name(kMember));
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
         b.resize(b.size() - 2048 + 100);
         t.write(data_name(kMember), b);
       },
       [&](CheckTest& t) {
         auto b = t.read(data_name(kMember));
         const unsigned nr = get32(&b[12]);
         return std::vector<std::string>{
             D + ": header: file is " + std::to_string(b.size()) + " bytes, next_record " +
             std::to_string(nr) + " needs " +
             std::to_string(32 + ((nr - 1) * kMemberSlot + 2047) / 2048 * 2048)};
       }},
      {"wrong slot length",
       [](CheckTest& t) {
         auto b = t.read(data_name(kMember));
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
         b[at + 8] ^= 1;
         b[at + 511] = 0x77;
         t.write(key_name(kMember), b);
       },
       [&](CheckTest& t) {
         auto b = t.read(key_name(kMember));
         const std::size_t at = page_at(t.tag_pages().back());
         const std::string p = "page " + std::to_string(t.tag_pages().back());
         const unsigned n = get16(&b[at + 4]);
         return std::vector<std::string>{
             K + ": " + p + ": key Tag: full flag is " + ((b[at + 8] & 1) ? "set" : "clear") +
                 " with " + std::to_string(n) + " of 11 entries",
             K + ": " + p + ": key Tag: bytes after entry " + std::to_string(n) + " are not zero"};
       }},
      {"lost key page",
       [](CheckTest& t) {
         auto k = t.read(key_name(kList));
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
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::copy(e.path(), saved.path() / e.path().filename());
    d.apply(*this);
    const testing_support::RunResult r = check();
    EXPECT_EQ(r.status, 1) << r.out;
    for (const std::string& line : d.expected(*this))
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << r.out;
    EXPECT_NE(r.out.find("problem"), std::string::npos);
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_TRUE(last.rfind("check: ", 0) == 0 && last.find(" found\n") != std::string::npos)
        << last;
    for (const auto& e : std::filesystem::directory_iterator(saved.path()))
      std::filesystem::copy(e.path(), dir_.path() / e.path().filename(),
                            std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_EQ(check().status, 0);
}

TEST_F(CheckTest, GarbageNeverCrashesOrHangsIt) {
  std::vector<std::string> names;
  for (int t = 0; t < 4; ++t)
    for (const std::string& n : {data_name(t), key_name(t)})
      if (file_size(n) >= 0) names.push_back(n);
  std::vector<std::vector<unsigned char>> sound;
  for (const std::string& n : names) sound.push_back(read(n));

  std::mt19937 rng(20240314);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::vector<unsigned char> b = sound[i];
      switch (round % 4) {
        case 0:  // scattered bytes, headers included
          for (int n = 0; n < 40; ++n) b[rng() % b.size()] = static_cast<unsigned char>(rng());
          break;
        case 1:  // counters and links set to extremes
          for (std::size_t at = 12; at + 4 <= b.size(); at += 4 + rng() % 97)
            put32(&b[at], (rng() & 1) ? 0xFFFFFFFFu : rng() % 64);
          break;
        case 2:  // cut short anywhere
          b.resize(rng() % (b.size() + 1));
          break;
        default:  // all garbage
          for (unsigned char& c : b) c = static_cast<unsigned char>(rng());
          break;
      }
      write(names[i], b);
    }
    const testing_support::RunResult r = check();
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out;
  }
}

}  // namespace
