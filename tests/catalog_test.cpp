// Dictionary loading, its refusal of dictionaries the engine cannot use,
// the name lookups and db_close's release.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/catalog.h"
#include "engine/engine_state.h"
#include "engine/layout.h"
#include "platform/dos.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/engine_fixture.h"

namespace {

using engine::db;
using engine::Engine;
using testing_support::EngineTest;
using tools::DictWriter;

// Three record types, three sets: A owns B and C, B owns C (sorted on its
// second field).  Owner chains: C has two entries (A, B).
DictWriter three_types() {
  // Fields are numbered through all record types: Name 0, Num 1, Code 2, Other 3, Text 4, When 5.
  // The tests below use these numbers, so a field added here moves those behind it.
  DictWriter d;
  d.record("A_ONE", {{"Name", 0x01, 20, true, 0}, {"Num", 0x82, 2}});
  d.record("B_TWO", {{"Code", 0x01, 10, true, 0}, {"Other", 0x88, 4, true, 1}});
  d.record("C_THREE", {{"Text", 0x01, 30}, {"When", 0x08, 4, true, 2}});
  // The order of these calls fixes the table entries. Member entries 0 to 2 are A to B, A to C and
  // B to C; owner entry 0 belongs to B, 1 and 2 to C. The damage cases and the chain tests count
  // on this.
  d.set("A_ONE", "B_TWO");
  d.set("A_ONE", "C_THREE");
  d.set("B_TWO", "C_THREE", true, 1);
  return d;
}

// Offsets of a dictionary's tables, from its header counts.
struct Layout {
  // The counts are read once, here, so a Layout must be made before a count is damaged. The fields
  // are the last table, so their count is not needed to find anything.
  explicit Layout(const std::vector<unsigned char>& b)
      : records(engine::get16(&b[96])),
        owners(engine::get16(&b[98])),
        members(engine::get16(&b[100])) {}
  // Tables follow the 128-byte header in the order records, owners, members, fields, with entries
  // of 46, 4, 8 and 40 bytes. For three_types(), with three of each of the first three, owner(0)
  // is 128 + 138 = 266, member(0) is 278, field(0) is 302, and the six fields end at 542.
  std::size_t record(std::size_t i) const { return 128 + 46 * i; }
  std::size_t owner(std::size_t i) const { return 128 + 46 * records + 4 * i; }
  std::size_t member(std::size_t i) const { return 128 + 46 * records + 4 * owners + 8 * i; }
  std::size_t field(std::size_t i) const {
    return 128 + 46 * records + 4 * owners + 8 * members + 40 * i;
  }
  std::size_t records, owners, members;
};

// Uses the engine's own encoding, so a damaged value is read back as the number meant. Both bytes,
// at and at + 1, must lie inside b.
void put16(std::vector<unsigned char>& b, std::size_t at, std::uint16_t v) {
  engine::put16(&b[at], v);
}

class CatalogTest : public EngineTest {};

TEST_F(CatalogTest, OpenLoadsTheTablesAndAllocatesTheRest) {
  ASSERT_EQ(open_db(three_types()), DB_OK);
  ASSERT_TRUE(db_is_open());
  auto& e = db();
  EXPECT_EQ(e.record_count(), 3);
  EXPECT_EQ(e.header.field_count, 6);
  EXPECT_EQ(e.owner_refs.size(), 3u);
  EXPECT_EQ(e.member_refs.size(), 3u);
  EXPECT_STREQ(e.records[2].name, "C_THREE");
  // 30 bytes of Text and 4 of When.
  EXPECT_EQ(e.records[2].data_length, 34);
  EXPECT_STREQ(e.prefix, "VL01");
  EXPECT_STREQ(e.directory, dir_.dos_dir().c_str());

  // A fresh cache: the slots stand in their natural order, and none holds a page or has anything
  // to write.
  for (int s = 0; s < engine::kCacheSlots; ++s) {
    EXPECT_EQ(e.slot_order[s], s);
    EXPECT_EQ(e.cache[s].page_no, 0);
    EXPECT_EQ(e.cache[s].dirty, 0);
  }
  // Two files for each of the three record types, one for keys and one for data; opening the
  // database opens none of them yet.
  ASSERT_EQ(e.files.size(), 6u);
  for (const auto& f : e.files) EXPECT_EQ(f.handle, dos::kNoHandle);
  for (int p : e.pool) EXPECT_EQ(p, -1);
  EXPECT_EQ(e.key_headers.size(), 3u);
  EXPECT_EQ(e.data_headers.size(), 3u);
  EXPECT_EQ(e.currency.size(), 3u);
  // ASSERT stops at the first byte that is not zero, where EXPECT could report thousands.
  for (int i = 0; i < 4 * engine::kWorkBufferSize; ++i) ASSERT_EQ(e.work_block[i], 0);
}

TEST_F(CatalogTest, RecordTypesAreFoundOnlyByTheirExactName) {
  ASSERT_EQ(open_db(three_types()), DB_OK);
  EXPECT_EQ(engine::find_record_type("A_ONE"), 0);
  EXPECT_EQ(engine::find_record_type("B_TWO"), 1);
  EXPECT_EQ(engine::find_record_type("C_THREE"), 2);
  // The lookup leaves its position behind, and the field and set lookups work from it.
  EXPECT_EQ(db().cur_record, 2);
  // Near misses on every side: other case, one character short, one too many, empty, and names
  // that sort behind and before all entries ('@' comes just before 'A').
  for (const char* name : {"a_one", "A_ON", "A_ONE_", "C_THREEE", "", "Z", "@"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(engine::find_record_type(name), -1);
  }
}

TEST_F(CatalogTest, UnsortedNamesStopTheScanAtTheFirstHigherEntry) {
  DictWriter d;
  d.record("B_FIRST", {{"F", 0x01, 4}});
  d.record("A_SECOND", {{"F", 0x01, 4}});
  d.record("C_THIRD", {{"F", 0x01, 4}});
  ASSERT_EQ(open_db(d), DB_OK);
  EXPECT_EQ(engine::find_record_type("B_FIRST"), 0);
  // The scan expects sorted names. B_FIRST is already higher than A_SECOND, so it gives up at
  // entry 0 and does not reach entry 1.
  EXPECT_EQ(engine::find_record_type("A_SECOND"), -1);  // present, not found
  EXPECT_EQ(db().cur_record, 0);                        // stopped at once
  // Both entries in front of it are lower, so the scan passes them and finds it.
  EXPECT_EQ(engine::find_record_type("C_THIRD"), 2);
}

TEST_F(CatalogTest, NameCompareIsBytewiseUnsignedOverTheWholeEntry) {
  struct Case {
    const char* sought;
    const char* entry;
    int expected;
  };
  // A shorter name sorts before a longer one that starts with it. "\xE0" must come out higher than
  // "A": as a signed char it would be negative and come out lower.
  const Case cases[] = {
      {"ABC", "ABC", 0}, {"ABB", "ABC", -1}, {"ABD", "ABC", 1},
      {"AB", "ABC", -1}, {"ABCD", "ABC", 1}, {"abc", "ABC", 1},
      {"\xE0", "A", 1},  {"", "", 0},        {"", "A", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sought) + " vs " + c.entry);
    char entry[engine::kNameSize] = {};
    std::strncpy(entry, c.entry, sizeof entry - 1);
    EXPECT_EQ(engine::name_compare(c.sought, entry), c.expected);
  }
  // What follows the entry's NUL does not count; a sought name as long as
  // the entry's room or longer is compared over that room only.
  char entry[engine::kNameSize];
  // Everything behind the NUL is filled with Q, so a comparison that read past it would give a
  // wrong answer for "ABC".
  std::memset(entry, 'Q', sizeof entry);
  std::memcpy(entry, "ABC", 4);
  EXPECT_EQ(engine::name_compare("ABC", entry), 0);
  EXPECT_EQ(engine::name_compare("ABCQ", entry), 1);
  // The longest name that still leaves room for its NUL.
  const std::string room(engine::kNameSize - 1, 'N');
  std::memset(entry, 0, sizeof entry);
  std::memcpy(entry, room.data(), room.size());
  EXPECT_EQ(engine::name_compare(room.c_str(), entry), 0);
  // The extra N meets the entry's NUL in the last byte and makes the sought name higher; what
  // follows it makes no difference.
  EXPECT_EQ(engine::name_compare((room + "N").c_str(), entry), 1);
  EXPECT_EQ(engine::name_compare((room + "NNNN").c_str(), entry), 1);
  EXPECT_EQ(engine::name_compare(room.substr(1).c_str(), entry), -1);
  std::memset(entry, 'N', sizeof entry);  // no NUL at all: the whole room
  // The sought name is longer than the entry, but all the bytes the entry has are equal, and
  // nothing beyond them is compared.
  EXPECT_EQ(engine::name_compare((room + "NNNN").c_str(), entry), 0);
}

TEST_F(CatalogTest, FieldsAreFoundAmongTheCurrentRecordTypesOwn) {
  ASSERT_EQ(open_db(three_types()), DB_OK);
  // find_field() searches only the record type found last, so this call has to come first.
  ASSERT_EQ(engine::find_record_type("B_TWO"), 1);
  // The answer is the number in the whole field table, not the place within B_TWO, where Other
  // would be 1.
  EXPECT_EQ(engine::find_field("Other"), 3);
  EXPECT_EQ(db().cur_field, 3);
  EXPECT_EQ(engine::find_field("Code"), 2);
  // The name exists in the dictionary, but in another record type.
  EXPECT_EQ(engine::find_field("Name"), -1);  // A_ONE's
  EXPECT_EQ(engine::find_field("code"), -1);
  ASSERT_EQ(engine::find_record_type("C_THREE"), 2);
  EXPECT_EQ(engine::find_field("When"), 5);
}

TEST_F(CatalogTest, SetLookupsWalkTheChainsAndGiveOrdinals) {
  ASSERT_EQ(open_db(three_types()), DB_OK);
  auto& e = db();
  ASSERT_EQ(engine::find_record_type("A_ONE"), 0);
  EXPECT_EQ(engine::find_member_ref("B_TWO"), 0);
  EXPECT_EQ(engine::find_member_ref("C_THREE"), 1);
  // The lookup returns the place within the owner's chain; the cursor holds the entry in the
  // table.
  EXPECT_EQ(e.member_refs[e.cur_member_ref].record_type, 2);
  EXPECT_EQ(engine::find_member_ref("A_ONE"), -1);
  EXPECT_EQ(engine::find_owner_ref("B_TWO"), -1);  // A_ONE is in no set

  ASSERT_EQ(engine::find_record_type("C_THREE"), 2);
  EXPECT_EQ(engine::find_owner_ref("A_ONE"), 0);
  // Here the two differ: B_TWO is number 1 in C_THREE's chain but entry 2 in the owner table,
  // which is why the record type is read through the cursor.
  EXPECT_EQ(engine::find_owner_ref("B_TWO"), 1);
  EXPECT_EQ(e.owner_refs[e.cur_owner_ref].record_type, 1);
  EXPECT_EQ(engine::find_member_ref("A_ONE"), -1);  // C owns nothing
}

// The lookups remember the last name each kind found; a lookup must give
// what the search from scratch gives, and leave every cursor where it
// leaves them, whatever came before: names unsorted, names repeated among
// fields and sets, the same text at the same address or another, texts
// changed in place, names not found in between.
TEST_F(CatalogTest, RememberedNamesAnswerAsTheSearchFromScratch) {
  // Awkward on purpose: record types out of order, Name twice in B_FIRST, the same set twice, and
  // sets that form a ring from B_FIRST through C_THIRD and D_FOURTH back to B_FIRST.
  DictWriter d;
  d.record("B_FIRST", {{"Name", 0x01, 8, true, 0}, {"Code", 0x01, 4}, {"Name", 0x01, 6}});
  d.record("A_SECOND", {{"Code", 0x01, 4, true, 0}, {"Name", 0x01, 8}});
  d.record("C_THIRD", {{"When", 0x08, 4, true, 0}, {"Code", 0x01, 4}});
  d.record("D_FOURTH", {{"Name", 0x01, 8}});
  d.set("B_FIRST", "C_THIRD");
  d.set("B_FIRST", "D_FOURTH");
  d.set("B_FIRST", "C_THIRD");
  d.set("C_THIRD", "D_FOURTH");
  d.set("D_FOURTH", "B_FIRST");
  ASSERT_EQ(open_db(d), DB_OK);
  auto& e = db();
  const char* names[] = {"B_FIRST", "A_SECOND", "C_THIRD", "D_FOURTH", "Name", "Code",
                         "When",    "b_first",  "",        "C_THIR",   "Z"};
  // All four cursors are compared after each lookup, so a remembered answer that failed to move
  // one, or moved another, would show.
  struct Cursors {
    int record, field, owner, member;
    bool operator==(const Cursors&) const = default;
  };
  auto cursors = [&] {
    return Cursors{e.cur_record, e.cur_field, e.cur_owner_ref, e.cur_member_ref};
  };
  // The kinds are numbered as the memo array in the loop orders them; memo[kind] relies on that.
  auto lookup = [&](int kind, const char* name) {
    switch (kind) {
      case 0:
        return engine::find_record_type(name);
      case 1:
        return engine::find_field(name);
      case 2:
        return engine::find_owner_ref(name);
      default:
        return engine::find_member_ref(name);
    }
  };
  // A fixed seed makes every run take the same steps, so a failure at some step can be repeated.
  // The upper bits are used because the low bits of such a generator repeat after a short period.
  std::uint32_t seed = 28;
  auto pick = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  // Three buffers: names at the same address and at others, in the same
  // memo place and in others.
  char held[3][engine::kNameSize] = {};
  int remembered_hits = 0;
  for (int step = 0; step < 4000; ++step) {
    const int kind = int(pick(4));
    char* at = held[pick(3)];
    // The buffers are written over again and again, so an address seen before may now hold another
    // name; an answer remembered by address alone would be wrong. strncpy fills the rest with
    // NULs, and the last byte stays zero.
    std::strncpy(at, names[pick(sizeof names / sizeof *names)], engine::kNameSize - 1);
    const Cursors before = cursors();
    const Engine::FoundNames memo[4] = {e.found_record, e.found_field, e.found_owner_ref,
                                        e.found_member_ref};
    // With nothing remembered, the next lookup has to search, which gives the answer and cursors
    // to compare with.
    engine::forget_found_names(e);
    const int literal = lookup(kind, at);
    const Cursors literal_cursors = cursors();
    // Puts cursors and memory back as they were, so that the second lookup starts from the same
    // state as the first, except that it may use what was remembered.
    e.cur_record = before.record;
    e.cur_field = before.field;
    e.cur_owner_ref = before.owner;
    e.cur_member_ref = before.member;
    e.found_record = memo[0];
    e.found_field = memo[1];
    e.found_owner_ref = memo[2];
    e.found_member_ref = memo[3];
    const Engine::FoundName& own = memo[kind].of(at);
    // Counts the steps where the place for this address already held the answer the search gave.
    if (own.at >= 0 && literal >= 0 && own.answer == literal) ++remembered_hits;
    SCOPED_TRACE(testing::Message() << "step " << step << " kind " << kind << " " << at);
    ASSERT_EQ(lookup(kind, at), literal);
    ASSERT_EQ(cursors(), literal_cursors);
  }
  // Without this the test would also pass if nothing were ever remembered.
  EXPECT_GT(remembered_hits, 100);  // the remembered path was taken
}

TEST_F(CatalogTest, DictionaryWithoutSetsOpensAndFindsNoSet) {
  DictWriter d;
  d.record("A_ONE", {{"F", 0x01, 4}});
  d.record("B_TWO", {{"G", 0x01, 4}});
  ASSERT_EQ(open_db(d), DB_OK);
  // Tables of length zero must be accepted, and the set lookups must then end at once with -1.
  EXPECT_TRUE(db().owner_refs.empty());
  EXPECT_TRUE(db().member_refs.empty());
  ASSERT_EQ(engine::find_record_type("A_ONE"), 0);
  EXPECT_EQ(engine::find_member_ref("B_TWO"), -1);
  EXPECT_EQ(engine::find_owner_ref("B_TWO"), -1);
}

// Each damage makes the dictionary unusable: db_open refuses it, stays
// closed, and a good dictionary opens afterwards.
TEST_F(CatalogTest, DamagedDictionariesAreRefused) {
  using Bytes = std::vector<unsigned char>;
  // Each damage works on a fresh copy of the good bytes; error is the DOS error the refusal must
  // leave.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    int error;
  };
  // Several values lie just past the limit they test: record type 3 where there are 0 to 2, sort
  // field 2 where C_THREE has 0 and 1, data length 23 where the fields add up to 22, fields 5 and
  // 6 where the table ends at 5.
  const Case cases[] = {
      {"empty file", [](Bytes& b) { b.clear(); }, 13},
      {"shorter than the header", [](Bytes& b) { b.resize(127); }, 13},
      {"shorter than its tables", [](Bytes& b) { b.pop_back(); }, 13},
      {"no record type", [](Bytes& b) { put16(b, 96, 0); }, 13},
      {"no field", [](Bytes& b) { put16(b, 102, 0); }, 13},
      {"more than 256 record types",
       [](Bytes& b) {
         // The file is made longer as well; otherwise it would be too short for 257 records and
         // could be refused for that instead.
         put16(b, 96, 257);
         b.resize(b.size() + 257 * 46);
       },
       13},
      {"prefix of five", [](Bytes& b) { std::memcpy(&b[104], "VL012", 6); }, 13},
      {"prefix without NUL", [](Bytes& b) { std::memset(&b[104], 'P', 24); }, 13},
      {"record name without NUL",
       [](Bytes& b) { std::memset(&b[Layout(b).record(1) + 14], 'N', 32); }, 13},
      {"field name without NUL", [](Bytes& b) { std::memset(&b[Layout(b).field(4) + 5], 'N', 32); },
       13},
      {"fields beyond the table", [](Bytes& b) { put16(b, Layout(b).record(2) + 8, 5); }, 13},
      {"field count beyond the table", [](Bytes& b) { put16(b, Layout(b).record(2) + 10, 3); }, 13},
      {"data length not the sum", [](Bytes& b) { put16(b, Layout(b).record(0) + 12, 23); }, 13},
      {"key longer than 247",
       [](Bytes& b) {
         // The record's data length is changed along with the field, 248 + 2 = 250, so that the
         // sum still agrees and only the key length is wrong.
         put16(b, Layout(b).field(0) + 1, 248);
         put16(b, Layout(b).record(0) + 12, 250);
       },
       13},
      {"key number 8", [](Bytes& b) { put16(b, Layout(b).field(3) + 37, 8); }, 13},
      {"two keys with one number", [](Bytes& b) { put16(b, Layout(b).field(3) + 37, 0); }, 13},
      {"slot over 1024",  // C: 6 + 24 + 4 + 991 = 1025
       [](Bytes& b) {
         // Text is no key, so the key limit does not apply, and 991 + 4 = 995 keeps the sum right;
         // only the slot size is too large.
         put16(b, Layout(b).field(4) + 1, 991);
         put16(b, Layout(b).record(2) + 12, 995);
       },
       13},
      {"first owner ref beyond the table", [](Bytes& b) { put16(b, Layout(b).record(2) + 0, 3); },
       13},
      {"owner chain link beyond the table", [](Bytes& b) { put16(b, Layout(b).owner(1) + 0, 7); },
       13},
      {"owner record type beyond the table", [](Bytes& b) { put16(b, Layout(b).owner(2) + 2, 3); },
       13},
      {"first member ref beyond the table", [](Bytes& b) { put16(b, Layout(b).record(1) + 4, 9); },
       13},
      {"member chain link beyond the table",
       [](Bytes& b) { put16(b, Layout(b).member(0) + 0, 0xFFFF); }, 13},
      {"member record type beyond the table",
       [](Bytes& b) { put16(b, Layout(b).member(1) + 2, 300); }, 13},
      {"sort field beyond the member's fields",
       [](Bytes& b) { put16(b, Layout(b).member(2) + 4, 2); }, 13},
  };
  const Bytes good = three_types().bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    c.damage(b);
    // Cleared so that the error compared below must come from this open.
    dos::set_last_error(0);
    EXPECT_EQ(open_raw(b), DB_IO_ERROR);
    EXPECT_FALSE(db_is_open());
    EXPECT_EQ(dos::last_error(), c.error);
    // A refused open leaves nothing to close.
    EXPECT_EQ(db_close(), DB_BAD_CALL);
  }
  // Shows that the refusals left nothing behind that would hinder a good dictionary.
  EXPECT_EQ(open_raw(good), DB_OK);
}

// Links the walk does not follow are not checked: the last entry's next and
// an unsorted set's sort field.
TEST_F(CatalogTest, LinksTheWalkNeverFollowsMayHoldAnything) {
  std::vector<unsigned char> b = three_types().bytes();
  Layout l(b);
  put16(b, l.owner(2), 0xFFFF);       // C's last OwnerRef
  put16(b, l.member(1), 0xFFFF);      // A's last MemberRef
  put16(b, l.member(0) + 4, 0xFFFF);  // A->B is unsorted
  ASSERT_EQ(open_raw(b), DB_OK);
  ASSERT_EQ(engine::find_record_type("C_THREE"), 2);
  EXPECT_EQ(engine::find_owner_ref("B_TWO"), 1);
  // No owner of this name exists, so the search goes through the whole chain and must end at its
  // last entry without following the 0xFFFF there.
  EXPECT_EQ(engine::find_owner_ref("D_NONE"), -1);
  ASSERT_EQ(engine::find_record_type("A_ONE"), 0);
  EXPECT_EQ(engine::find_member_ref("C_THREE"), 1);
  EXPECT_EQ(engine::find_member_ref("D_NONE"), -1);
}

TEST_F(CatalogTest, BytesBehindTheTablesAreIgnored) {
  std::vector<unsigned char> b = three_types().bytes();
  // A file may be longer than its tables, while one byte less is refused above.
  b.resize(b.size() + 1000, 0xEE);
  EXPECT_EQ(open_raw(b), DB_OK);
}

TEST_F(CatalogTest, CloseClearsTheHeaderAndReleasesEverything) {
  ASSERT_EQ(open_db(three_types()), DB_OK);
  ASSERT_EQ(db_close(), DB_OK);
  auto& e = db();
  EXPECT_FALSE(db_is_open());
  EXPECT_EQ(e.header.record_count, 0);
  const unsigned char zeros[engine::kDictHeaderSize] = {};
  // Encoding the header and comparing all its bytes covers every field, not just the record count.
  unsigned char raw[engine::kDictHeaderSize];
  engine::encode(e.header, raw);
  EXPECT_EQ(std::memcmp(raw, zeros, sizeof raw), 0);
  EXPECT_TRUE(e.records.empty());
  EXPECT_TRUE(e.fields.empty());
  EXPECT_TRUE(e.files.empty());
  EXPECT_EQ(e.cache, nullptr);
  EXPECT_EQ(e.work_block, nullptr);
  EXPECT_EQ(db_close(), DB_BAD_CALL);
  EXPECT_EQ(reopen(), DB_OK);  // and it opens again
}

// The current directory, for the tests of the default directory.
class CurrentDir {
 public:
  // The current directory belongs to the whole process, so the old one is noted before the change
  // and put back by the destructor, even when an ASSERT leaves the test early.
  explicit CurrentDir(const std::string& to) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~CurrentDir() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST_F(CatalogTest, NullAndEmptyDirectoryMeanTheCurrentOne) {
  ASSERT_TRUE(three_types().write(dir_.file(kDictName)));
  // Destroyed before the fixture's directory, so the process has left that directory by the time
  // it is removed.
  CurrentDir here(dir_.path());
  // The cast gives both elements the same type; a bare nullptr next to "" would not form a list.
  for (const char* directory : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(directory ? "empty" : "null");
    ASSERT_EQ(db_open(directory, kDictName, DB_SHARE_DENY_NONE), DB_OK);
    EXPECT_STREQ(db().directory, ".\\");
    ASSERT_EQ(db_close(), DB_OK);
  }
}

TEST_F(CatalogTest, DirectoryIsAPlainPrefix) {
  // The name is put directly behind the directory text with no separator added, so a directory
  // ending in "/pre" opens this file.
  ASSERT_TRUE(three_types().write(dir_.file("preTEST.DBD")));
  const std::string prefix = dir_.path() + "/pre";
  EXPECT_EQ(db_open(prefix.c_str(), kDictName, DB_SHARE_DENY_NONE), DB_OK);
  EXPECT_STREQ(db().path, (prefix + kDictName).c_str());
}

TEST_F(CatalogTest, OverlongPathsAreRefused) {
  ASSERT_TRUE(three_types().write(dir_.file(kDictName)));
  const std::string too_long_dir = dir_.dos_dir() + std::string(128, 'd') + "/";
  EXPECT_EQ(db_open(too_long_dir.c_str(), kDictName, DB_SHARE_DENY_NONE), DB_IO_ERROR);
  // Directory and name together make 128 characters. The subtraction is unsigned, so it needs a
  // directory of at most 128.
  const std::string name(128 - dir_.dos_dir().size(), 'N');  // one over
  EXPECT_EQ(db_open(dir_.dos_dir().c_str(), name.c_str(), DB_SHARE_DENY_NONE), DB_IO_ERROR);
  EXPECT_FALSE(db_is_open());
}

TEST_F(CatalogTest, MissingDictionaryLeavesFileNotFound) {
  EXPECT_EQ(db_open(dir_.dos_dir().c_str(), "NONE.DBD", DB_SHARE_DENY_NONE), DB_IO_ERROR);
  EXPECT_EQ(dos::last_error(), dos::kErrFileNotFound);
  EXPECT_FALSE(db_is_open());
}

TEST_F(CatalogTest, ShareModeAppliesToTheDictionaryOpen) {
  ASSERT_TRUE(three_types().write(dir_.file(kDictName)));
  const std::string path = dir_.dos_dir() + kDictName;
  // Another reader keeps the dictionary open and itself denies nothing; the conflict below comes
  // from the mode db_open asks for.
  dos::Handle other = dos::open_shared(path.c_str(), dos::kReadOnly, dos::kShareDenyNone);
  ASSERT_NE(other, dos::kNoHandle);
  EXPECT_EQ(reopen(DB_SHARE_DENY_READ_WRITE), DB_IO_ERROR);
  EXPECT_EQ(dos::last_error(), dos::kErrSharingViolation);
  // Only bits 4 to 6 count.
  EXPECT_EQ(reopen(0x100 | DB_SHARE_DENY_NONE | 0x0F), DB_OK);
  EXPECT_EQ(db_close(), DB_OK);
  dos::close_file(other);
  // The mode refused before is accepted once the other handle is closed, so that handle was the
  // reason.
  EXPECT_EQ(reopen(DB_SHARE_DENY_READ_WRITE), DB_OK);
}

TEST_F(CatalogTest, FailingDictionaryTransfersLeaveTheEngineClosed) {
  ASSERT_TRUE(three_types().write(dir_.file(kDictName)));
  // The nth operation of its kind fails with an error when short_count is negative; otherwise it
  // transfers only that many bytes, such as 100 where the header needs 128.
  struct Case {
    dos::fault::Op op;
    int nth;
    long short_count;
  };
  const Case cases[] = {
      {dos::fault::Op::Open, 1, -1}, {dos::fault::Op::Read, 1, -1}, {dos::fault::Op::Read, 1, 100},
      {dos::fault::Op::Read, 2, -1}, {dos::fault::Op::Read, 5, 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op) * 100 + c.nth);
    // Clears what the case before left, so that nth counts from this open.
    dos::fault::reset();
    dos::fault::arm(c.op, c.nth, dos::kErrAccessDenied, c.short_count);
    EXPECT_EQ(reopen(), DB_IO_ERROR);
    EXPECT_FALSE(db_is_open());
    if (c.short_count < 0) {
      EXPECT_EQ(dos::last_error(), dos::kErrAccessDenied);
    } else {
      // A short transfer is not an error to DOS, so the engine reports it as it does a damaged
      // dictionary, with 13.
      EXPECT_EQ(dos::last_error(), 13);
    }
  }
  dos::fault::reset();
  EXPECT_EQ(reopen(), DB_OK);
}

}  // namespace
