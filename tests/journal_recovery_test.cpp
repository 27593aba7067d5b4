// The recovery of a journal found beside a database.  A journal that names
// what a journal of it may not name (a file outside the board, the
// dictionary, the run lock, the journal itself, bytes far past a table's
// recorded length), or that is no regular file: every open refuses it with
// a line that says what to do, and nothing on the board or beside it
// changes.  A record that cannot be applied (its file cannot be looked at
// or opened, a write, cut or time change fails) stops the recovery with
// the journal kept and a line naming the file and the reason; the next
// open finishes it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/control_schema.h"
#include "engine/db.h"
#include "engine/journal_format.h"
#include "engine/layout.h"
#include "tests/doubles/fault_env.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace j = engine::journal;
using testing_support::read_file;
using testing_support::write_file;

// One record as the engine writes it: head, payload, checksum.
std::string record(char type, const std::string& name, std::uint32_t a, std::uint32_t b,
                   const std::string& payload) {
  std::string r(j::kHeadSize + payload.size() + j::kSumSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(r.data());
  j::encode_record(p, type, name.c_str(), a, b,
                   reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  return r;
}

std::string magic(const unsigned char* m = j::kMagic) {
  return std::string(reinterpret_cast<const char*>(m), j::kMagicSize);
}

// An F record of the version written now, with a time.
std::string file_record(const std::string& name, std::uint32_t length, bool created) {
  j::FileRecord f;
  std::strncpy(f.name, name.c_str(), j::kNameSize);
  f.original = length;
  f.created = created;
  f.has_time = !created;
  f.time = {1700000000, 0};
  std::string r(j::kMaxRecord, '\0');
  r.resize(j::encode_file(reinterpret_cast<unsigned char*>(r.data()), f));
  return r;
}

std::string deletion(const std::string& name, const std::string& dir) {
  return record(j::kDeleteRecord, name, 0, std::uint32_t(dir.size()), dir);
}
std::string pending(const std::string& name, const std::string& dir) {
  return record(j::kPendingRecord, name, 0, std::uint32_t(dir.size()), dir);
}

std::string commit() { return record(j::kCommitRecord, "", 0, 0, ""); }

// Every file in and beside the board (the test's whole directory).
using Files = std::map<std::string, std::string>;
Files files_under(const std::string& root) {
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    files[fs::relative(e.path(), root).string()] =
        e.is_regular_file() ? read_file(e.path().string()) : "(not a file)";
  return files;
}

class JournalRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = root_.file("board");
    ASSERT_TRUE(testing_support::build_board(board_, testing_support::board_of_users({"SMITH"})));
    fs::create_directories(root_.file("other"));
    ASSERT_TRUE(write_file(root_.file("other/VICTIM"), "not the board's"));
    ASSERT_TRUE(write_file(board_ + "/HELD/VICTIM", "a held file"));
    ASSERT_TRUE(write_file(board_ + "/VL01CDB.LCK", ""));
    data_length_ = std::uint32_t(fs::file_size(board_ + "/VL010000.DAT"));
    db_set_append_stem(schema::kMessageFileStem);  // as the programs tell it
  }
  void TearDown() override { db_set_append_stem(nullptr); }
  std::string journal_path() const { return board_ + "/VL01JRNL.JNL"; }

  // The journal's bytes put beside the database; then every open of it
  // fails with a line on the error stream holding each of `words`, and
  // nothing under the test's directory changes (the journal stays too).
  void expect_refused(const std::string& journal, const std::vector<std::string>& words) {
    ASSERT_TRUE(write_file(journal_path(), journal));
    expect_open_refused(words);
  }
  void expect_open_refused(const std::vector<std::string>& words) {
    const Files before = files_under(root_.path());
    for (int attempt = 0; attempt < 2; ++attempt) {
      DbStatus st = DB_OK;
      const testing_support::Console c = testing_support::capture_console([&] {
        st = db_open((board_ + "/").c_str(), schema::kDictionaryName, DB_SHARE_DENY_NONE);
      });
      if (st == DB_OK) db_close();
      EXPECT_EQ(st, DB_IO_ERROR);
      EXPECT_EQ(c.out, "");
      for (const std::string& w : words)
        EXPECT_NE(c.err.find(w), std::string::npos) << w << " in " << c.err;
      EXPECT_NE(c.err.find("VL01JRNL.JNL"), std::string::npos) << c.err;
      EXPECT_NE(c.err.find("Nothing was changed"), std::string::npos) << c.err;
      EXPECT_EQ(files_under(root_.path()), before);
    }
  }

  testing_support::TempDir root_;
  std::string board_;
  std::uint32_t data_length_ = 0;
};

TEST_F(JournalRefusal, DeletionsOutsideTheHeldDirectoryRecordedWithThem) {
  const std::string held = fs::canonical(board_ + "/HELD").string();
  const std::string other = fs::canonical(root_.file("other")).string();
  struct Case {
    const char* what;
    std::string journal;
    const char* reason;
  } cases[] = {
      {"a climb out of the held directory",
       magic() + deletion("VICTIM", held + "/../../other") + commit(), "no absolute directory"},
      {"a carried deletion climbing out, in a journal without K",
       magic() + pending("VICTIM", held + "/../../other"), "no absolute directory"},
      {"a name with separators", magic() + deletion("..\\other\\VI", held) + commit(),
       "no plain file name"},
      {"a directory relative to the caller's", magic() + deletion("VICTIM", "other") + commit(),
       "no absolute directory"},
      {"the dictionary beside the database",
       magic() + deletion("VL01CDB.DBD", fs::canonical(board_).string()) + commit(), "own files"},
      // Journals of older versions named DOS paths as the run's folder and
      // drive mappings resolved them.
      {"an older journal's ..\\other\\victim",
       magic(j::kMagicV2) + record(j::kDeleteRecord, "", 0, 15, "..\\other\\VICTIM") + commit(),
       "older version"},
      {"an older journal's relative name",
       magic(j::kMagicV2) + record(j::kDeleteRecord, "", 0, 6, "VICTIM") + commit(),
       "older version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Run from the other folder, as `vlcdb check ../board` would be.
    testing_support::InDirectory in(root_.file("other"));
    expect_refused(c.journal, {c.reason});
    EXPECT_EQ(read_file(root_.file("other/VICTIM")), "not the board's");
    (void)other;
  }
}

TEST_F(JournalRefusal, RecordsNamingFilesThatAreNoTablesOfTheDatabase) {
  const std::string dictionary = read_file(board_ + "/VL01CDB.DBD");
  struct Case {
    const char* what;
    std::string journal;
  } cases[] = {
      {"the dictionary marked as created", magic() + file_record("VL01CDB.DBD", 0, true)},
      {"the dictionary's bytes", magic() + file_record("VL01CDB.DBD", 4096, false) +
                                     record(j::kBytesRecord, "VL01CDB.DBD", 0, 8, "XXXXXXXX")},
      {"the run lock marked as created", magic() + file_record("VL01CDB.LCK", 0, true)},
      {"the journal itself", magic() + file_record("VL01JRNL.JNL", 0, false)},
      {"a message file's bytes", magic() + file_record("VMESSAGE.1", 0, true)},
      {"a committed journal appending to a table",
       magic() + record(j::kAppendRecord, "VL010000.DAT", data_length_, 4, "XXXX") + commit()},
      {"a committed journal appending to a file that is no message file",
       magic() + record(j::kAppendRecord, "AUTOEXEC.BAT", 0, 4, "XXXX") + commit()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(c.journal, {"not a"});
    EXPECT_EQ(read_file(board_ + "/VL01CDB.DBD"), dictionary);
  }
}

TEST_F(JournalRefusal, OriginalBytesFarPastTheRecordedLength) {
  expect_refused(magic() + file_record("VL010000.DAT", data_length_, false) +
                     record(j::kBytesRecord, "VL010000.DAT", 0xFFFF0000u, 8, "XXXXXXXX"),
                 {"beyond the length", "VL010000.DAT"});
  EXPECT_EQ(fs::file_size(board_ + "/VL010000.DAT"), data_length_);
}

TEST_F(JournalRefusal, AJournalThatIsNoRegularFile) {
  fs::create_directory(journal_path());
  expect_open_refused({"not a regular file"});
}

// A journal refused by every open is refused by the tool too, with its
// line and status 2, and by the program with its open diagnostics.
TEST_F(JournalRefusal, TheToolAndTheProgramRefuseItAlike) {
  ASSERT_TRUE(write_file(journal_path(), magic() + file_record("VL01CDB.DBD", 0, true)));
  const Files before = files_under(root_.path());
  const testing_support::RunResult check = testing_support::check_board(board_);
  EXPECT_EQ(check.status, 2);
  EXPECT_NE(check.err.find("VL01JRNL.JNL"), std::string::npos) << check.err;
  const testing_support::RunResult run =
      testing_support::run_vlresync(board_, {"1"}, testing_support::board_env(board_));
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("VL01JRNL.JNL"), std::string::npos) << run.err;
  EXPECT_EQ(files_under(root_.path()), before);
}

// A deletion that an earlier commit could not make, carried by a journal
// that its run left before committing: the check lists it beside the
// rollback (and changes nothing), and the next open makes it.
TEST_F(JournalRefusal, ACarriedDeletionIsListedByTheCheckAndMadeByTheNextOpen) {
  const std::string held = fs::canonical(board_ + "/HELD").string();
  ASSERT_TRUE(write_file(journal_path(), magic() + pending("VICTIM", held)));
  const Files before = files_under(root_.path());
  const testing_support::RunResult check = testing_support::check_board(board_);
  EXPECT_EQ(check.status, 3) << check.out << check.err;
  EXPECT_NE(check.out.find("pending: VL01JRNL.JNL holds a transaction that an interrupted run "
                           "left"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("pending: it deletes the held file " + held +
                           "/VICTIM, left by an earlier commit\n"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(files_under(root_.path()), before);
  ASSERT_EQ(db_open((board_ + "/").c_str(), schema::kDictionaryName, DB_SHARE_DENY_NONE), DB_OK);
  db_close();
  EXPECT_FALSE(fs::exists(board_ + "/HELD/VICTIM"));
  EXPECT_FALSE(fs::exists(journal_path()));
  EXPECT_EQ(read_file(root_.file("other/VICTIM")), "not the board's");
}

// A journal that grew a table, changed bytes of it and its time: its
// rollback writes the bytes back, cuts the file and gives back the time.
TEST_F(JournalRefusal, ARecordThatCannotBeAppliedStopsTheRecoveryUntilTheNextOpen) {
  using doubles::Op;
  const std::string data = board_ + "/VL010000.DAT";
  const std::string original = read_file(data);
  ASSERT_GE(original.size(), 64u);
  const std::string changed =
      original.substr(0, 32) + std::string(32, 'Z') + original.substr(64) + std::string(2048, 'G');
  const std::string journal =
      magic() + file_record("VL010000.DAT", data_length_, false) +
      record(j::kBytesRecord, "VL010000.DAT", 32, 32, original.substr(32, 32));
  // The open alone over the environment; the close after it, outside.
  auto open_over = [&](doubles::FaultEnv& faults, testing_support::Console& con) {
    DbStatus st = DB_OK;
    {
      dos::ScopedEnv use(faults);
      con = testing_support::capture_console([&] {
        st = db_open((board_ + "/").c_str(), schema::kDictionaryName, DB_SHARE_DENY_NONE);
      });
    }
    if (st == DB_OK) db_close();
    return st;
  };
  auto expect_rolled_back = [&] {
    EXPECT_EQ(read_file(data), original);
    EXPECT_FALSE(fs::exists(journal_path()));
    struct stat sb {};
    ASSERT_EQ(::stat(data.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtim.tv_sec, 1700000000);
  };
  struct Case {
    Op op;
    int err;
  } cases[] = {{Op::Find, EIO}, {Op::Open, EIO},  {Op::Open, EACCES},  {Op::Read, EIO},
               {Op::Seek, EIO}, {Op::Write, EIO}, {Op::Write, ENOSPC}, {Op::Truncate, EIO},
               {Op::Time, EIO}, {Op::Sync, EIO},  {Op::SyncDir, EIO}};
  for (const Case& c : cases) {
    // The calls of the kind that the open makes before its recovery (the
    // dictionary's load), and with it.
    testing_support::Console con;
    ASSERT_TRUE(write_file(data, changed));
    fs::remove(journal_path());
    doubles::FaultEnv before;
    ASSERT_EQ(open_over(before, con), DB_OK);
    ASSERT_TRUE(write_file(journal_path(), journal));
    doubles::FaultEnv all;
    ASSERT_EQ(open_over(all, con), DB_OK);
    ASSERT_GT(all.calls(c.op), before.calls(c.op)) << doubles::op_name(c.op);
    for (long n = before.calls(c.op) + 1; n <= all.calls(c.op); ++n) {
      SCOPED_TRACE(std::string(doubles::op_name(c.op)) + " " + std::to_string(n) + " fails with " +
                   std::strerror(c.err));
      ASSERT_TRUE(write_file(data, changed));
      ASSERT_TRUE(write_file(journal_path(), journal));
      doubles::FaultEnv faults;
      faults.arm_errno(c.op, n, c.err);
      DbStatus st = open_over(faults, con);
      // A failure that the recovery could do without (the look at the
      // journal's magic before voiding it): rolled back all the same.
      if (st == DB_OK) {
        expect_rolled_back();
        continue;
      }
      EXPECT_EQ(st, DB_IO_ERROR);
      EXPECT_NE(con.err.find("VL01JRNL.JNL"), std::string::npos) << con.err;
      EXPECT_NE(con.err.find(dos::error_reason(dos::dos_error_from_errno(c.err))),
                std::string::npos)
          << con.err;
      EXPECT_EQ(read_file(journal_path()), journal) << "the journal is kept whole";
      // The next open finishes the rollback.
      st = db_open((board_ + "/").c_str(), schema::kDictionaryName, DB_SHARE_DENY_NONE);
      EXPECT_EQ(st, DB_OK);
      EXPECT_TRUE(db_rolled_back());
      if (st == DB_OK) db_close();
      expect_rolled_back();
      if (HasFailure()) return;
    }
  }
}

}  // namespace
