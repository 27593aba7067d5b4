// The judge of a journal's records: what a journal of this database may
// name, record by record, and what it may not.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/journal_check.h"
#include "engine/journal_format.h"

namespace {

namespace j = engine::journal;

// strncpy fills the rest of the name field with zeros; a name of kNameSize or more characters
// would leave it without a NUL. The payload pointer is not set here: first_refused points it at
// the bytes just before the judge sees the record.
j::Record head(char kind, const char* name, std::uint32_t first, std::uint32_t second,
               std::size_t length) {
  j::Record r;
  r.kind = kind;
  std::strncpy(r.name, name, j::kNameSize);
  r.first = first;
  r.second = second;
  r.length = length;
  return r;
}

// A record as the judge sees it: the head and its payload.
struct Record {
  j::Record head;
  std::string payload;
};

// The recorded length goes into `first` and the created flag into `second`. There is no payload,
// so the head's own length is 0 whatever the file's length is.
Record file(const char* name, std::uint32_t length, bool created = false) {
  return {head(j::kFileRecord, name, length, created ? j::kFileCreated : 0, 0), ""};
}
// The count stands twice, in `second` and as the payload's length. bytes(name, 64, 128) covers the
// offsets 64 to 191 of the file.
Record bytes(const char* name, std::uint32_t at, std::uint32_t count) {
  return {head(j::kBytesRecord, name, at, count, count), std::string(count, 'x')};
}
// The directory is the payload and carries no NUL, so its end is known from the head's length
// alone.
Record deletion(const char* name, const std::string& dir) {
  return {head(j::kDeleteRecord, name, 0, std::uint32_t(dir.size()), dir.size()), dir};
}
Record append(const char* name, std::uint32_t at, const std::string& text) {
  return {head(j::kAppendRecord, name, at, std::uint32_t(text.size()), text.size()), text};
}
Record commit() { return {head(j::kCommitRecord, "", 0, 0, 0), ""}; }

class JudgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    j::Board board;
    board.prefix = "VL01";
    // Six record types have the numbers 0 to 5: VL010005 is the last name that belongs to a table,
    // and VL010006 is one too far.
    board.record_types = 6;
    board.dictionary = "VL01CDB.DBD";
    board.directory_host = "/srv/bbs/vellora/";
    board.append_stem = "VMESSAGE";
    ASSERT_TRUE(judge_.open(board));
  }
  // The index of the first record refused, -1 when all are accepted.
  int first_refused(const std::vector<Record>& records, j::Version v = j::Version::Current) {
    // start() has to drop what the judge kept from the records before. The case of bytes before
    // their file record names VL010000.DAT, which earlier cases gave a length, and must still be
    // refused.
    judge_.start(v);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Record& r = records[i];
      // The payload pointer is set on a copy, right before the call, because copying a Record
      // gives its string a buffer of its own; a pointer stored when the record was built would not
      // follow it.
      j::Record rec = r.head;
      rec.payload = reinterpret_cast<const unsigned char*>(r.payload.data());
      // Judging ends at the refusal, so reason() still speaks of this record when the test reads
      // it.
      if (!judge_.accept(rec)) return int(i);
    }
    return -1;
  }
  j::Judge judge_;
};

TEST_F(JudgeTest, TheDatabaseOwnFilesAreTheOnlyFilesItsRecordsName) {
  // Key files take the indexes 0 to 5 and data files follow, so type 0's data file is 0 + 6 = 6
  // and type 5's is 11. The case of the letters does not matter.
  EXPECT_EQ(judge_.file_index("VL010000.KEY"), 0);
  EXPECT_EQ(judge_.file_index("VL010005.key"), 5);
  EXPECT_EQ(judge_.file_index("VL010000.dat"), 6);
  EXPECT_EQ(judge_.file_index("vl010005.DAT"), 11);
  // Near misses: a type number past the last, files beside the tables, a digit too few or too
  // many, a letter among the digits, another extension, and separators inside a name of the usual
  // length.
  for (const char* name :
       {"VL010006.DAT", "VL01CDB.DBD", "VL01CDB.LCK", "VL01JRNL.JNL", "VMESSAGE.1", "VL01000.DAT",
        "VL0100000.DA", "VL01000A.DAT", "VL010000.BAK", "..\\VL010000", "", "VL02/000.DAT"})
    EXPECT_EQ(judge_.file_index(name), -1) << name;
}

TEST_F(JudgeTest, AJournalAsTheEngineWritesItIsAccepted) {
  // The bytes records stay within the lengths recorded before them: 64 + 128 = 192 is below 4096,
  // and 0 + 32 ends exactly at the key file's 32, which is still allowed.
  const std::vector<Record> journal = {file("VL010000.DAT", 4096),
                                       bytes("VL010000.DAT", 64, 128),
                                       file("VL010003.key", 0, true),
                                       file("VL010000.KEY", 32),
                                       bytes("VL010000.KEY", 0, 32),
                                       deletion("OLD.ZIP", "/srv/bbs/d/HELD"),
                                       append("VMESSAGE.1", 100, "6\bA\bB\b\r\n"),
                                       append("VMESSAGE", 0, "x"),
                                       commit()};
  EXPECT_EQ(first_refused(journal), -1) << judge_.reason();
  // The judge keeps the lengths after the last record. A created file counts as 0 bytes long,
  // while a file that no record named gives -1, so the two can be told apart.
  EXPECT_EQ(judge_.recorded_length(6), 4096);
  EXPECT_EQ(judge_.recorded_length(3), 0);
  EXPECT_EQ(judge_.recorded_length(1), -1);
  // A journal of an older version without deletions is judged the same.
  std::vector<Record> old(journal.begin(), journal.begin() + 5);
  EXPECT_EQ(first_refused(old, j::Version::Times), -1) << judge_.reason();
}

TEST_F(JudgeTest, ARecordNamingAnythingElseIsRefusedWithTheReason) {
  struct Case {
    const char* what;
    // The records before the last one prepare the judge and must pass; the last is the one to be
    // refused.
    std::vector<Record> records;
    const char* reason;  // a part of the reason given
  } cases[] = {
      {"the dictionary marked as created", {file("VL01CDB.DBD", 0, true)}, "VL01CDB.DBD"},
      {"the dictionary's bytes", {bytes("VL01CDB.DBD", 0, 64)}, "not a data or key file"},
      {"the run lock", {file("VL01CDB.LCK", 0, true)}, "VL01CDB.LCK"},
      {"the journal itself", {file("VL01JRNL.JNL", 100)}, "VL01JRNL.JNL"},
      {"a message file's bytes", {file("VMESSAGE.1", 10)}, "VMESSAGE.1"},
      {"a record type the dictionary lacks", {file("VL010006.DAT", 32)}, "VL010006.DAT"},
      {"a name with a separator", {file("..\\VL010000", 32)}, "not a data or key file"},
      {"bytes far past the recorded length",
       {file("VL010000.DAT", 2080), bytes("VL010000.DAT", 0xFFFFFF00u, 64)},
       "beyond the length"},
      {"bytes reaching past the recorded length",
       {file("VL010000.DAT", 2080), bytes("VL010000.DAT", 2048, 64)},
       "beyond the length"},
      {"bytes of a created file",
       {file("VL010001.KEY", 0, true), bytes("VL010001.KEY", 0, 32)},
       "beyond the length"},
      {"bytes before the file's record", {bytes("VL010000.DAT", 0, 32)}, "before its file record"},
      {"two lengths for one file",
       {file("VL010000.DAT", 32), file("vl010000.dat", 2080)},
       "disagree"},
      {"a deletion climbing out", {deletion("..", "/srv/bbs/d/HELD")}, "no plain file name"},
      {"a deletion with a separator in its name",
       {deletion("..\\other\\vi", "/srv/bbs/d/HELD")},
       "no plain file name"},
      {"a relative deletion", {deletion("VICTIM", "HELD")}, "no absolute directory"},
      {"a deletion in the current directory", {deletion("VICTIM", ".")}, "no absolute directory"},
      {"a deletion with a .. step",
       {deletion("VICTIM", "/srv/bbs/d/HELD/../../other")},
       "no absolute directory"},
      {"a deletion in the root", {deletion("VICTIM", "/")}, "no absolute directory"},
      {"a deletion in the database's directory",
       {deletion("VL01CDB.DBD", "/srv/bbs/vellora")},
       "own files"},
      {"the journal beside the database",
       {deletion("vl01jrnl.jnl", "/srv/bbs/vellora")},
       "own files"},
      {"an append to a table", {append("VL010000.DAT", 0, "x")}, "not a message file"},
      {"an append to the dictionary", {append("VL01CDB.DBD", 0, "x")}, "not a message file"},
      {"an append to another file", {append("AUTOEXEC.BAT", 0, "x")}, "not a message file"},
      {"an append to a path", {append("..\\VMESSAGE", 0, "x")}, "not a message file"},
      {"a commit that holds bytes", {{head(j::kCommitRecord, "", 0, 1, 1), "x"}}, "commit"},
      {"an unknown record", {{head('Z', "VL010000.DAT", 0, 0, 0), ""}}, "unknown kind"},
  };
  // Two of the cases in numbers: bytes at 2048 with a count of 64 end at 2112, past the recorded
  // 2080; and vl010000.dat is the same file as VL010000.DAT, so 32 and 2080 contradict each other.
  for (const Case& c : cases) {
    // A smaller index would mean that a preparing record was refused, and -1 that the whole list
    // passed.
    EXPECT_EQ(first_refused(c.records), int(c.records.size()) - 1) << c.what;
    EXPECT_NE(std::string(judge_.reason()).find(c.reason), std::string::npos)
        << c.what << ": " << judge_.reason();
  }
  // Deletions of an older version named DOS paths taken from the writer's
  // folder or drive mappings: refused whatever they say.
  EXPECT_EQ(first_refused({deletion("OLD.ZIP", "/srv/bbs/d/HELD")}, j::Version::Times), 0);
  // The same deletion passes under the current version in the test of an accepted journal, so here
  // the version alone decides.
  EXPECT_NE(std::string(judge_.reason()).find("older version"), std::string::npos);
}

TEST(JournalNames, PlainNamesAndAbsoluteDirectories) {
  for (const char* name : {"A.ZIP", "REPORT", "a b", "x.y.z"})
    EXPECT_TRUE(j::plain_name(name, 13)) << name;
  // A separator, a colon or a control character spoils a name, as do the empty name and the two
  // directory names. Dots inside a name are fine, as x.y.z shows above.
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "C:X", "tab\there"})
    EXPECT_FALSE(j::plain_name(name, 13)) << name;
  // The 13 characters fill the room completely and the literal's NUL lies behind it; 12 characters
  // are the most that fit with their NUL.
  EXPECT_FALSE(j::plain_name("THIRTEENCHARS", 13));  // no NUL within its room
  // A step is refused when it is exactly `.` or `..`; the steps `..c` and `c..` merely contain
  // dots and are plain names.
  for (const char* dir : {"/srv", "/srv/bbs/d/HELD", "/a.b/..c/c.."})
    EXPECT_TRUE(j::absolute_directory(dir, std::strlen(dir))) << dir;
  for (const char* dir : {"", "/", "srv/HELD", "/srv/", "/srv//HELD", "/srv/./HELD", "/srv/..",
                          "/../srv", "D:\\HELD"})
    EXPECT_FALSE(j::absolute_directory(dir, std::strlen(dir))) << dir;
  // The length is sizeof - 1 = 7, which takes in the NUL in the middle. strlen would stop at 4 and
  // pass "/srv", a directory accepted above.
  const char with_nul[] = "/srv\0/x";
  EXPECT_FALSE(j::absolute_directory(with_nul, sizeof with_nul - 1));
}

}  // namespace
