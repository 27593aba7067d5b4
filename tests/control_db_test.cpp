// Opening the control database and the explanations of a failed open.
#include <gtest/gtest.h>

#include <string>

#include "app/control_db.h"
#include "app/schema.h"
#include "engine/db.h"
#include "platform/dos.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/open_texts.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/temp_dir.h"
#include "tools/standard_dict.h"

namespace {

using dos::fault::Op;
using testing_support::capture_console;
using testing_support::Console;
using testing_support::HeldFile;

// The text ends with its own newline, so the ": no entity" that a test appends is expected at the
// start of the next line.
const std::string kOpenFailure = "Cannot Open Database File: VL01CDB.DBD\n";

const std::string kNotFoundLines =
    "Wherever you have stored this file, you should make that directory\n"
    "your default directory and run all Vellora programs from there.\n";

// Expected texts are compared byte for byte, so the wording, double spaces and spelling here must
// stay exactly what the program prints.
const std::string kShareFullLines =
    "Vellora performs file sharing using SHARE.EXE.  SHARE is already\n"
    "at its maximum number of files which it can manage.  Wait for\n"
    "other tasks to finish, or change your CONFIG.SYS file and tell\n"
    "SHARE to manage at least one additonal lock. Consult your DOS\n"
    "manual for instructions on how to do this.\n";

const std::string kAdvice =
    "It's possible that there is a logic-error in Vellora.  More likely,\n"
    "your VLCDB01.DBD, or any of the VL0100??.??? files have been corrupted.\n"
    "You may contact the author for assistance, or try restoring VLCBD01.DBD\n"
    "and deleting all the VL0100??.??? files.  This will destroy the entire\n"
    "Vellora databases, and you should follow-up with a reconfigure and\n"
    "deleting all of the files that have been uploaded under Vellora.\n";

// The open database and the armed faults outlive a single test, so the fixture clears both around
// every one; the directory is new for each test.
class ControlDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dos::fault::reset();
    // A database left open would make the next open fail with DB_BAD_CALL, hiding the result under
    // test, so the test stops here.
    ASSERT_FALSE(db_is_open());
  }
  void TearDown() override {
    // Faults are cleared first so that one still armed cannot reach the close below.
    dos::fault::reset();
    // Some tests end with the database open, and a failed check can leave it so. This runs before
    // dir_ is destroyed, so the files are closed while their directory still exists.
    if (db_is_open()) db_close();
  }

  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes
  // on.
  void write_dictionary() {
    ASSERT_TRUE(tools::standard_dictionary().write(dir_.file(app::kDictionaryName)));
  }

  // open_control_db in the temp dir, its console captured.
  Console open(unsigned share, int& rc) {
    // open_control_db takes only a sharing mode and finds the dictionary through the current
    // directory, so this object must live until the capture is done.
    testing_support::InDirectory in(dir_.path());
    return capture_console([&] { rc = app::open_control_db(share); });
  }

  testing_support::TempDir dir_;
};

TEST_F(ControlDbTest, OpensQuietlyAndKeepsTheStatus) {
  write_dictionary();
  // Both modes must work on the same files. The close at the end of each round is needed because a
  // second open is refused while one is in force.
  for (unsigned share : {DB_SHARE_DENY_NONE, DB_SHARE_DENY_READ_WRITE}) {
    int rc = -1;
    Console c = open(share, rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(app::last_open_status(), DB_OK);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    EXPECT_TRUE(db_is_open());
    db_close();
  }
}

TEST_F(ControlDbTest, MissingDictionaryExplainsTheDefaultDirectory) {
  int rc = -1;
  // No dictionary was written, so the directory is empty. The caller gets 4, while the engine's
  // own status is kept apart in last_open_status.
  Console c = open(DB_SHARE_DENY_NONE, rc);
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(app::last_open_status(), DB_IO_ERROR);
  EXPECT_EQ(c.err, kOpenFailure + ": no entity\n");
  EXPECT_EQ(c.out, kNotFoundLines);
  EXPECT_FALSE(db_is_open());
}

TEST_F(ControlDbTest, DictionaryHeldByAnotherTaskIsASharingViolation) {
  write_dictionary();
  struct Case {
    const char* what;
    unsigned held_share;  // how the other task holds the dictionary
    unsigned our_share;
  };
  // In each pair at least one side denies sharing, and that is enough for a conflict whichever
  // side it is.
  const Case cases[] = {
      {"held exclusively, opened shared", dos::kShareDenyReadWrite, DB_SHARE_DENY_NONE},
      {"held exclusively, opened exclusively", dos::kShareDenyReadWrite, DB_SHARE_DENY_READ_WRITE},
      {"held shared, opened exclusively", dos::kShareDenyNone, DB_SHARE_DENY_READ_WRITE},
  };
  for (const Case& k : cases) {
    HeldFile other(dir_.path(), app::kDictionaryName, dos::kReadWrite, k.held_share);
    ASSERT_EQ(other.error(), 0) << k.what;
    int rc = -1;
    Console c = open(k.our_share, rc);
    EXPECT_EQ(rc, 4) << k.what;
    EXPECT_EQ(app::last_open_status(), DB_IO_ERROR) << k.what;
    // Code 32 has no wording in the error table, so the number itself is shown.
    EXPECT_EQ(c.err, kOpenFailure + ": errnum = 32\n") << k.what;
    EXPECT_EQ(c.out, testing_support::kLockedLines) << k.what;
    EXPECT_FALSE(db_is_open());
    // The same open must now succeed, which shows that the refused attempt left nothing behind
    // that blocks a retry.
    other.release();
    c = open(k.our_share, rc);
    EXPECT_EQ(rc, 0) << k.what << ": free again once released";
    db_close();
  }
}

TEST_F(ControlDbTest, LockFromAnotherDescriptionOfThisProcessContendsToo) {
  write_dictionary();
  std::string path = dir_.file(app::kDictionaryName);
  // The lock must belong to the open handle, not to the process: with process-wide locks the
  // second open below would succeed.
  dos::Handle mine = dos::open_shared(path.c_str(), dos::kReadWrite, dos::kShareDenyReadWrite);
  ASSERT_NE(mine, dos::kNoHandle);
  int rc = -1;
  Console c = open(DB_SHARE_DENY_NONE, rc);
  dos::close_file(mine);
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(c.err, kOpenFailure + ": errnum = 32\n");
  EXPECT_EQ(c.out, testing_support::kLockedLines);
}

TEST_F(ControlDbTest, EachDosErrorGetsItsOwnExplanation) {
  write_dictionary();
  struct Case {
    int code;
    std::string err_text;
    std::string out;
  };
  const Case cases[] = {
      {5, "access error", ""},
      {36, "errnum = 36", kShareFullLines},
      {33, "errnum = 33", testing_support::kLockedLines},
      {2, "no entity", kNotFoundLines},
      {4, "too many open files", ""},
      {39, "errnum = 39", ""},
  };
  for (const Case& k : cases) {
    // Each round starts without faults, so a code armed for the previous case cannot affect this
    // one.
    dos::fault::reset();
    // The dictionary is present and free, so the failure and its code come from this fault alone.
    dos::fault::arm(Op::Open, 1, k.code);
    int rc = -1;
    Console c = open(DB_SHARE_DENY_NONE, rc);
    EXPECT_EQ(rc, 4) << k.code;
    EXPECT_EQ(c.err, kOpenFailure + ": " + k.err_text + "\n") << k.code;
    EXPECT_EQ(c.out, k.out) << k.code;
    EXPECT_FALSE(db_is_open());
  }
}

// A status other than a file failure (here the engine's refusal of a second
// open) is explained on standard output: the open-failure text, an empty
// line, the return-code line and the advice; nothing on the error stream.
TEST_F(ControlDbTest, EngineStatusOtherThanAFileFailureGetsTheStatusReport) {
  write_dictionary();
  int rc = -1;
  // This open stays in force on purpose, so that the next one is refused; TearDown closes it.
  open(DB_SHARE_DENY_NONE, rc);
  ASSERT_EQ(rc, 0);
  Console c = open(DB_SHARE_DENY_READ_WRITE, rc);
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(app::last_open_status(), DB_BAD_CALL);
  // DB_BAD_CALL is the -3 printed here. It has no line of its own, so the advice follows the
  // number directly.
  EXPECT_EQ(c.out, kOpenFailure + "\nSpecific DataBase Return-Code is: -3\n" + kAdvice);
  EXPECT_EQ(c.err, "");
}

TEST(SystemErrorText, TableAndFallback) {
  struct Case {
    int code;
    const char* text;
  };
  // Besides the known codes, the table tries gaps between them (10, 32) and values just outside
  // (-7, 1004), which must fall back to the number.
  const Case cases[] = {
      {0, "no error"},        {1, "invalid function"},    {2, "no entity"},
      {3, "not a directory"}, {4, "too many open files"}, {5, "access error"},
      {6, "bad file handle"}, {7, "memory corrupted"},    {8, "no memory"},
      {9, "invalid address"}, {18, "no more files"},      {80, "file exists"},
      {1000, "too big"},      {1001, "can't execute"},    {1002, "domain error"},
      {1003, "range error"},  {10, "errnum = 10"},        {32, "errnum = 32"},
      {-7, "errnum = -7"},    {1004, "errnum = 1004"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    EXPECT_STREQ(app::system_error_text(c.code, buffer, sizeof buffer), c.text) << c.code;
  }
  // A buffer too small for the number is cut, not overrun.
  char tiny[6];
  // Six bytes hold five characters and the NUL, so "errnum = 123456" becomes "errnu".
  EXPECT_STREQ(app::system_error_text(123456, tiny, sizeof tiny), "errnu");
}

// Returns standard output only; anything written to the error stream is dropped unchecked.
std::string report(DbStatus status) {
  return capture_console([&] { app::report_db_status(status); }).out;
}

// Statuses 5 and 10 are checked here and left out of the table in the next test; together the two
// cover -3 to 12 without a gap.
TEST(ReportDbStatus, StatusFiveAndAStatusWithoutALine) {
  EXPECT_EQ(report(5), "Specific DataBase Return-Code is: 5\nRecord Not Found.\n" + kAdvice);
  EXPECT_EQ(report(10), "Specific DataBase Return-Code is: 10\n" + kAdvice);
}

TEST(ReportDbStatus, EveryStatusLine) {
  struct Case {
    DbStatus status;
    const char* line;  // nullptr: none
  };
  const Case cases[] = {
      {-2, "DataBase Integrity Error."},
      {1, "Invalid Record Name."},
      {2, "Invalid Field Name."},
      {3, "Invalid Set."},
      {4, "Invalid Key."},
      {6, "Best Guess Found."},
      {7, "No Database Currency."},
      {8, "Next Record not Found."},
      {9, "Previos Record not Found."},
      {11, "Cannot Find Parent Record."},
      {0, nullptr},
      {-1, nullptr},
      {-3, nullptr},
      {12, nullptr},
  };
  for (const Case& c : cases) {
    // Status -2 expects the number line, "DataBase Integrity Error." and the advice; status 12
    // expects the number line and the advice only.
    std::string expected = "Specific DataBase Return-Code is: " + std::to_string(c.status) + "\n";
    if (c.line) expected += std::string(c.line) + "\n";
    EXPECT_EQ(report(c.status), expected + kAdvice) << c.status;
  }
}

}  // namespace
