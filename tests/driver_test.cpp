// The whole run through the real program: banner, node, the shared open with
// its retries, the global records, the hand-over to the freshen and the exit
// statuses; and the settings the driver leaves for the passes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/run_settings.h"
#include "app/schema.h"
#include "engine/db.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "tests/doubles/fake_clock_env.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/open_texts.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/in_process_run.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::capture_console;
using testing_support::HeldFile;
using testing_support::run_vlresync;
using testing_support::RunResult;
using testing_support::users_record;

// Runs the rebuilder on a small board in a temporary directory and checks its output, error text,
// exit status and what it leaves in the database and on disk. Some tests go through run_vlresync;
// others run the driver in the test's own process, where a faked clock, an armed open failure or
// the settings left behind are within reach. The fixture's helpers build on each other: make_db
// creates the database that add_stray_recipient then opens. Helpers that open the database close
// it again, since an exclusive open left behind would shut out the run.
const std::string kBanner =
    "\n\n\n\nVellora Version 1.1 User Database Rebuilder for PCBoard 14.5a\n";
const std::string kNodeWarning =
    "\a\nWARNING! VLRESYNC should be called with a node number so it can know what\n"
    "UTI Message File to write (e.g., VLRESYNC 1 if you only have one BBS node).\n"
    "For this execution only, node 0 is assumed.\n";
// What one failed attempt on the held dictionary writes to the error output. Tests repeat it once
// per attempt and compare the whole text, so an extra or a missing attempt shows.
const std::string kLockedErr = "Cannot Open Database File: VL01CDB.DBD\n: errnum = 32\n";
const std::string kLockedFirstLine =
    "Vellora performs file sharing using SHARE.EXE.  Some other task\n";
const std::string kRebuildDone = "\nDone. Total Users on File: ";

// Steps on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The fixture gives each test its own directory, in which the control database, the USERS file and
// the held files directory are laid out.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database is open or closed for the whole process, so one left open by an earlier
    // in-process run would spoil this test.
    ASSERT_FALSE(db_is_open());
    clear_dir();
    users_path_ = dir_.file("USERS");
  }

  // The directory as at the start of a test, for each case of a table.
  void clear_dir() {
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::remove_all(e.path());
    // Made again after the clearing because global record 2, as make_db writes it, points to this
    // directory.
    std::filesystem::create_directory(dir_.file("held"));
  }

  // The control database with both global records, the USERS path as given.
  void make_db(const std::string& users_value) {
    // Records 2 (held files directory) and 4 (USERS path) are the ones whose absence ends a run; 1
    // and 3 get filler values that no test looks at.
    ASSERT_TRUE(testing_support::write_control_db(
        dir_.path(), {{1, "unused"}, {2, dir_.file("held")}, {3, "x"}, {4, users_value}}));
  }

  void write_users(const std::vector<std::string>& records) {
    std::string bytes;
    for (const std::string& r : records) bytes += r;
    ASSERT_TRUE(testing_support::write_file(users_path_, bytes));
  }

  // A held file addressed to one recipient who is not a user: the recipient
  // pass removes it, with a notice in the node's message file.
  void add_stray_recipient() {
    // Needs the database that make_db wrote: this opens an existing one and denies it to others
    // while the records go in.
    ASSERT_EQ(db_open(dir_.dos_dir().c_str(), app::kDictionaryName, DB_SHARE_DENY_READ_WRITE),
              DB_OK);
    // Zero-filled, so that the names copied in stay NUL-terminated and the fields not set here
    // hold zeros.
    unsigned char file[app::files::kLength] = {};
    std::strcpy(reinterpret_cast<char*>(file + app::files::kFile), "REPORT.ZIP");
    std::strcpy(reinterpret_cast<char*>(file + app::files::kUploader), "AL");
    // A decimal year, month and day: 31 December 2099, so the file is not out of date when the run
    // meets it.
    app::put_u32(file, app::files::kExpires, 20991231);
    unsigned char recipient[app::recipients::kLength] = {};
    std::strcpy(reinterpret_cast<char*>(recipient), "NOBODY");
    EXPECT_EQ(db_store(app::B1_FILES, file), DB_OK);
    EXPECT_EQ(db_store(app::B2_FILES, recipient), DB_OK);
    // The call names only record types, so both records have to be stored just before it for the
    // right pair to be joined.
    EXPECT_EQ(db_connect(app::B1_FILES, app::B2_FILES), DB_OK);
    // The run has to open this database itself, and the exclusive open above would keep it out.
    db_close();
    ASSERT_TRUE(testing_support::write_file(dir_.file("held/REPORT.ZIP"), "zip"));
  }

  RunResult run_in_process(doubles::FakeClockEnv& clock, std::vector<std::string> args) {
    return testing_support::run_vlresync_here(dir_.path(), std::move(args), clock);
  }

  int recipients_left() {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns int.
    EXPECT_EQ(db_open(dir_.dos_dir().c_str(), app::kDictionaryName, DB_SHARE_DENY_NONE), DB_OK);
    unsigned char rec[app::recipients::kLength];
    int n = 0;
    // The bound of 100 ends the walk even if a damaged key order led it round in a circle; the
    // tests expect 0 or 1.
    for (DbStatus st = db_fetch_first(app::B2_FILES, app::kKeyDnloader, rec);
         st == DB_OK && n < 100; st = db_fetch_next(app::B2_FILES, app::kKeyDnloader, rec))
      ++n;
    db_close();
    return n;
  }

  // Names of the message files in the directory.
  std::vector<std::string> message_files() {
    // A directory is listed in no fixed order, so the result can be compared directly only with
    // lists of at most one name, as the tests do.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      if (name.rfind("VMESSAGE", 0) == 0) names.push_back(name);
    }
    return names;
  }

  testing_support::TempDir dir_;
  std::string users_path_;
};

// Checks the node through two effects, the warning and the extension of the message file, which
// appears only because the stray recipient causes a notice.
TEST_F(DriverTest, NodeFromTheOneArgument) {
  struct Case {
    std::vector<std::string> args;
    bool warned;
    const char* message_file;
  };
  // Exactly one argument names the node. None or two fall back to node 0 with the warning, and of
  // "12" only the first character reaches the extension.
  const Case cases[] = {
      {{}, true, "VMESSAGE.0"},
      {{"3", "5"}, true, "VMESSAGE.0"},
      {{"12"}, false, "VMESSAGE.1"},
      {{"7"}, false, "VMESSAGE.7"},
      // "VMESSAGE." names the file VMESSAGE, as on DOS.
      {{""}, false, "VMESSAGE"},
  };
  for (const Case& k : cases) {
    // Without this the message file of the case before would still be there and the comparison
    // with a single name would fail.
    clear_dir();
    make_db(users_path_);
    add_stray_recipient();
    write_users({users_record("al", "240101", "240101", 10)});
    RunResult r = run_vlresync(dir_.path(), k.args);
    std::string label = k.args.empty() ? "(none)" : k.args[0];
    EXPECT_EQ(r.status, 0) << label << "\n" << r.out << r.err;
    std::string head = kBanner;
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << label;
    // One copyright line, then the warning when the node is not given.
    std::size_t line_end = r.out.find('\n', head.size());
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_NE(r.out.substr(head.size(), line_end - head.size()).find("Copyright"),
              std::string::npos);
    std::string after = r.out.substr(line_end + 1);
    EXPECT_EQ(after.rfind(kNodeWarning, 0) == 0, k.warned) << label;
    EXPECT_EQ(count(r.out, "WARNING!"), k.warned ? 1 : 0) << label;
    EXPECT_EQ(message_files(), std::vector<std::string>{k.message_file}) << label;
    // The stray recipient is gone, which shows that the passes ran for this case too and not just
    // the opening lines.
    EXPECT_EQ(recipients_left(), 0) << label;
  }
}

// In-process, on a faked clock: the waits between the attempts move the
// clock on at once, by the 1.5 seconds each asks for.
TEST_F(DriverTest, RunsOnWhenTheDictionaryIsFreedBeforeTheThirdAttempt) {
  make_db(users_path_);
  write_users({users_record("al", "240101", "240101", 10)});
  // Holds the dictionary open with all sharing denied, playing the other task that keeps the run
  // waiting.
  HeldFile other(dir_.path(), app::kDictionaryName, dos::kReadWrite, dos::kShareDenyReadWrite);
  // If the hold itself failed, the run would open at once and the test would say nothing about
  // retries.
  ASSERT_EQ(other.error(), 0);
  doubles::FakeClockEnv clock;
  // The hook runs after the clock has moved and before the next attempt. Attempts 1 and 2 fail,
  // the second wait frees the file, and attempt 3 opens it.
  clock.on_wait([&](int nth) {
    if (nth == 2) other.release();
  });
  RunResult r = run_in_process(clock, {"1"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Two failed attempts leave exactly two messages; the successful third adds nothing.
  EXPECT_EQ(r.err, kLockedErr + kLockedErr);
  EXPECT_EQ(count(r.out, kLockedFirstLine), 2);
  EXPECT_NE(r.out.find(kRebuildDone + "1\n"), std::string::npos) << r.out;
  EXPECT_EQ(clock.waits(), 2);
  // Counted in hundredths of a second: 2 waits of 150 are 300, or 3 seconds.
  EXPECT_EQ(clock.waited(), 2 * 150);
}

// The log's stamps are the clock's: before the first wait, between the
// waits, and after the second one, which passes midnight and the year.
TEST_F(DriverTest, TheLogIsStampedOnTheRunsClock) {
  make_db(users_path_);
  write_users({users_record("al", "240101", "240101", 10)});
  HeldFile other(dir_.path(), app::kDictionaryName, dos::kReadWrite, dos::kShareDenyReadWrite);
  ASSERT_EQ(other.error(), 0);
  // Two waits of 1.5 seconds lead from 23:59:58.00 to 23:59:59.50 and then to 00:00:01.00 on 1
  // January 2025. The stamps show whole seconds, hence 58, 59 and 01.
  doubles::FakeClockEnv clock(dos::current_env(), {2024, 12, 31}, {23, 59, 58, 0});
  clock.on_wait([&](int nth) {
    if (nth == 2) other.release();
  });
  RunResult r = run_in_process(clock, {"--log", dir_.file("night.log"), "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string log = testing_support::read_file(dir_.file("night.log"));
  // The first group leaves out the zone offset, which depends on the machine that runs the test;
  // the offset need only be well formed.
  const std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)[+-]\d{4} (.*))");
  std::vector<std::string> stamps;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = log.find('\n', at);
    // Each line has to end in a newline, the last one included; a cut-off line fails here.
    ASSERT_NE(end, std::string::npos);
    const std::string text = log.substr(at, end - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    // Several lines can carry the same second, so a stamp is kept only when it differs from the
    // one before.
    if (stamps.empty() || stamps.back() != m[1].str()) stamps.push_back(m[1]);
    at = end + 1;
  }
  EXPECT_EQ(stamps, (std::vector<std::string>{"2024-12-31T23:59:58", "2024-12-31T23:59:59",
                                              "2025-01-01T00:00:01"}));
}

// 15 attempts, 1.5 seconds apart, on the faked clock: 22.5 seconds that
// pass at once.
TEST_F(DriverTest, FifteenFailedAttemptsEndWithStatusEight) {
  make_db(users_path_);
  write_users({users_record("al", "240101", "240101", 10)});
  HeldFile other(dir_.path(), app::kDictionaryName, dos::kReadWrite, dos::kShareDenyReadWrite);
  ASSERT_EQ(other.error(), 0);
  // The 22.5 seconds of waiting lead from 23:59:50 to 00:00:12.5, so the year checked below
  // changes only if the waits really moved the clock.
  doubles::FakeClockEnv clock(dos::current_env(), {2024, 12, 31}, {23, 59, 50, 0});
  RunResult r = run_in_process(clock, {"1"});
  // Held until the run is over, so that each of its attempts meets the lock.
  other.release();
  EXPECT_EQ(r.status, 8);
  std::string errs;
  for (int i = 0; i < 15; ++i) errs += kLockedErr;
  errs +=
      "vlresync: exit status 8: the Vellora database stayed locked by another task for 15 "
      "attempts\n";
  EXPECT_EQ(r.err, errs);
  EXPECT_EQ(count(r.out, kLockedFirstLine), 15);
  EXPECT_EQ(r.out.find("Rebuilding"), std::string::npos);
  // As many waits as attempts: the run also waits after the last failure, before it gives up.
  EXPECT_EQ(clock.waits(), 15);
  EXPECT_EQ(clock.waited(), 15 * 150);
  // Across midnight and into the next year.
  EXPECT_EQ(clock.system_date().year, 2025);
  // The run gave up before the freshen, so no users table was made.
  EXPECT_FALSE(std::filesystem::exists(dir_.file(app::kUsersDataFile)));
}

TEST_F(DriverTest, MissingGlobalRecordEndsBeforeTheFreshen) {
  struct Case {
    std::vector<std::pair<int, std::string>> globals;
    const char* line;
    const char* err;
  };
  // With neither record present the message names record 2, which shows that it is checked before
  // record 4.
  const Case cases[] = {
      {{{4, "/nowhere/USERS"}},
       "\nGlobal record 2 (held files directory) not found in the Vellora database.\n",
       "vlresync: exit status 4: global record 2 (held files directory) is missing\n"},
      {{{2, "/nowhere/held"}},
       "\nGlobal record 4 (BBS USERS file path) not found in the Vellora database.\n",
       "vlresync: exit status 4: global record 4 (BBS USERS file path) is missing\n"},
      {{},
       "\nGlobal record 2 (held files directory) not found in the Vellora database.\n",
       "vlresync: exit status 4: global record 2 (held files directory) is missing\n"},
      {{{2, ""}, {4, "/nowhere/USERS"}},
       "\nGlobal record 2 (held files directory) is empty in the Vellora database.\n",
       "vlresync: exit status 4: global record 2 (held files directory) is empty\n"},
  };
  for (const Case& k : cases) {
    clear_dir();
    // Bypasses make_db, which would write all the records, to leave out the ones each case is
    // about.
    ASSERT_TRUE(testing_support::write_control_db(dir_.path(), k.globals));
    RunResult r = run_vlresync(dir_.path(), {"1"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, k.err);
    std::string line = k.line;
    // Checked first because the subtraction below is unsigned and would wrap round on output
    // shorter than the line.
    ASSERT_GE(r.out.size(), line.size());
    EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line);
    // Texts of the later stages: finding one would mean that the run went on after the missing
    // record.
    for (const char* later : {"Cannot open BBS", "Rebuilding", "Freshening", "Validating"})
      EXPECT_EQ(r.out.find(later), std::string::npos) << later;
    EXPECT_FALSE(std::filesystem::exists(dir_.file(app::kUsersDataFile)));
  }
}

TEST_F(DriverTest, HelpAndVersionTouchNothing) {
  struct Case {
    const char* arg;
    const char* must_hold;
  };
  const Case cases[] = {{"--help", "Usage: vlresync NODE"},
                        {"-h", "VLRESYNC_DRIVE_X"},
                        {"--version", "VLRESYNC version 1.1\n"}};
  for (const Case& k : cases) {
    // An empty directory: any attempt to open would explain the missing
    // dictionary.
    testing_support::TempDir empty;
    RunResult r = run_vlresync(empty.path(), {k.arg});
    EXPECT_EQ(r.status, 0) << k.arg;
    EXPECT_EQ(r.err, "") << k.arg;
    EXPECT_NE(r.out.find(k.must_hold), std::string::npos) << k.arg << "\n" << r.out;
    EXPECT_EQ(r.out.find("Cannot Open"), std::string::npos) << k.arg;
    // Catches files left behind as well, which the output alone would not show.
    EXPECT_TRUE(std::filesystem::is_empty(empty.path())) << k.arg;
  }
  RunResult help = run_vlresync(dir_.path(), {"--help"});
  // The help has to list the exit statuses; the blank after each digit keeps it from matching
  // inside a longer number.
  for (const char* word : {"0 ", "4 ", "8 ", "NODE"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

TEST_F(DriverTest, MissingUsersFileEndsWithStatusFourWithoutThePasses) {
  // No write_users here: the path in the global record is right, but there is no file at its end.
  make_db(users_path_);
  add_stray_recipient();
  RunResult r = run_vlresync(dir_.path(), {"1"});
  EXPECT_EQ(r.status, 4);
  const std::string tail = "Cannot open BBS Users File: " + users_path_ + "\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(r.out.find("Validating"), std::string::npos);
  // The stray recipient is still there and no message file exists, so the recipient pass did not
  // run.
  EXPECT_EQ(recipients_left(), 1);
  EXPECT_TRUE(message_files().empty());
}

TEST_F(DriverTest, UsersPathThroughADriveMapping) {
  // USERS lies in a second directory, outside the database's own, so the run can find it only
  // through the drive mapping.
  testing_support::TempDir bbs;
  users_path_ = bbs.file("USERS");
  make_db("U:\\USERS");
  write_users({users_record("al", "240101", "240101", 10), users_record("bo", "", "", 20)});
  RunResult r = run_vlresync(dir_.path(), {"1"}, {{"VLRESYNC_DRIVE_U", bbs.path()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(kRebuildDone + "2\n"), std::string::npos) << r.out;
  EXPECT_EQ(testing_support::read_users_table(dir_.path()).size(), 2u);

  // Unmapped, the same path does not open.
  r = run_vlresync(dir_.path(), {"1"}, {{"VLRESYNC_DRIVE_U", ""}});
  EXPECT_EQ(r.status, 4);
  // The message gives the path as the global record holds it, with the drive letter, and not a
  // host path.
  EXPECT_NE(r.out.find("Cannot open BBS Users File: U:\\USERS\n"), std::string::npos) << r.out;
}

TEST_F(DriverTest, SecondRunFindsNoUpdateNecessaryAndRunsThePasses) {
  make_db(users_path_);
  write_users({users_record("al", "240101", "240101", 10)});
  // An old, fixed time for the first run, which has no users table yet and has to build one.
  testing_support::set_mtime(users_path_, {2024, 3, 1, 12, 0, 0});
  RunResult first = run_vlresync(dir_.path(), {"1"});
  ASSERT_EQ(first.status, 0) << first.out;
  // The table was written now; make the USERS file of the same moment.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file(app::kUsersDataFile).c_str(), &st), 0);
  // The file time is split into local calendar fields because set_mtime takes those; what lies
  // below a second is dropped.
  struct tm tm {};
  localtime_r(&st.st_mtime, &tm);
  // struct tm counts years from 1900 and months from 0, so March 2024 is held as 124 and 2.
  testing_support::set_mtime(users_path_, {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                           tm.tm_min, tm.tm_sec});
  add_stray_recipient();
  // Storing the stray recipient has just opened and written the database, so the table gets its
  // time again; both files then carry the same second.
  testing_support::set_mtime(
      dir_.file(app::kUsersDataFile),
      {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
  RunResult second = run_vlresync(dir_.path(), {"1"});
  EXPECT_EQ(second.status, 0);
  // The spelling is the program's own output and has to be matched as it is.
  EXPECT_NE(second.out.find("\nNo update neccesary.\n"), std::string::npos) << second.out;
  // The freshen had nothing to do, yet the recipient pass still ran and left its notice.
  EXPECT_EQ(recipients_left(), 0);
  EXPECT_EQ(message_files(), std::vector<std::string>{"VMESSAGE.1"});
}

// In-process: the exclusive open after the freshen fails (the open that
// follows "No update neccesary.", found by failing each open in turn).  The
// passes do not run.  Held by another task (a sharing violation), the run
// ends with status 0; failing otherwise (an I/O error), with 8 and a line
// naming the database, the directory and the reason.
TEST_F(DriverTest, FailedExclusiveReopenSkipsThePasses) {
  const struct {
    int code;
    int status;
    std::string tail, err;
  } cases[] = {
      {dos::kErrSharingViolation, 0, "\nNo update neccesary.\n" + testing_support::kLockedLines,
       kLockedErr},
      {dos::dos_error_from_errno(EIO), 8, "\nNo update neccesary.\n",
       "Cannot Open Database File: VL01CDB.DBD\n: errnum = 31\nvlresync: cannot open the "
       "Vellora database VL01CDB.DBD in "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    const std::string& tail = k.tail;
    bool seen = false;
    // The number of opens before the one wanted is not fixed here, so each is failed in turn on a
    // fresh board. An earlier failure keeps the awaited text out of the output, so the first run
    // to show it is the one that failed right after it.
    for (int nth = 1; nth <= 40 && !seen; ++nth) {
      testing_support::TempDir board_dir;
      tools::Board b = testing_support::board_of_users({"SMITH"});
      // Dated 1 January 1992 and so long out of date: a pass that ran would have something to
      // remove, which the last check relies on.
      b.files.push_back(testing_support::held("OLD.ZIP", "SMITH", 19920101, {"SMITH"}));
      ASSERT_TRUE(testing_support::build_board(board_dir.path(), b));
      ::setenv("VLRESYNC_DRIVE_B", board_dir.path().c_str(), 1);
      testing_support::Console c;
      int rc = -1;
      {
        testing_support::InDirectory in(board_dir.path());
        char* argv[] = {const_cast<char*>("vlresync"), const_cast<char*>("1"), nullptr};
        // Zeroes the counters, so that nth counts from the start of this run and not from the
        // opens made while building the board.
        dos::fault::reset();
        dos::fault::arm(dos::fault::Op::Open, nth, k.code);
        c = capture_console([&] { rc = app::run(2, argv); });
        // An arm that did not fire would otherwise hit an open made later by the checks.
        dos::fault::reset();
      }
      ::unsetenv("VLRESYNC_DRIVE_B");
      EXPECT_FALSE(db_is_open());
      if (c.out.find(tail) == std::string::npos) continue;
      seen = true;
      EXPECT_EQ(rc, k.status);
      // Compared as a prefix, because the line for the I/O error goes on with the directory and
      // the reason; for status 0 the whole text is compared below.
      EXPECT_EQ(c.err.rfind(k.err, 0), 0u) << c.err;
      if (k.status == 0) {
        EXPECT_EQ(c.err, k.err);
      }
      ASSERT_GE(c.out.size(), tail.size());
      EXPECT_EQ(c.out.substr(c.out.size() - tail.size()), tail);
      // The outdated file is still in the database, so the passes were skipped.
      EXPECT_EQ(testing_support::read_files(board_dir.path()).size(), 1u);
    }
    EXPECT_TRUE(seen);
  }
}

// In-process: the settings the driver leaves for the passes.
TEST_F(DriverTest, SettingsCopiedWithinTheirBounds) {
  struct Case {
    std::string held_value, users_value;  // empty: the full 81 bytes, no NUL
    std::string held_dir, users_path;
  };
  // A value that fills all 81 bytes without a NUL comes back cut to 80 characters. The held
  // directory then gets a closing backslash, making 81, while the USERS path gets none.
  const Case cases[] = {
      {"D:\\HELD", "C:\\PCB\\USERS", "D:\\HELD\\", "C:\\PCB\\USERS"},
      {"", "", std::string(80, 'H') + "\\", std::string(80, 'U')},
  };
  for (const Case& k : cases) {
    clear_dir();
    // Made without global records; they are stored by hand below, since a value with no NUL in its
    // field has to be laid down byte by byte.
    ASSERT_TRUE(testing_support::write_control_db(dir_.path(), {}));
    ASSERT_EQ(db_open(dir_.dos_dir().c_str(), app::kDictionaryName, DB_SHARE_DENY_READ_WRITE),
              DB_OK);
    for (std::uint8_t number : {std::uint8_t{2}, std::uint8_t{4}}) {
      const std::string& value = number == 2 ? k.held_value : k.users_value;
      unsigned char rec[app::global::kLength] = {};
      // The record number is the first byte and the value starts at the second.
      rec[0] = number;
      if (value.empty())
        std::memset(rec + 1, number == 2 ? 'H' : 'U', app::global::kValueWidth);
      else
        std::memcpy(rec + 1, value.data(), value.size());
      ASSERT_EQ(db_store(app::D1_GLOBAL, rec), DB_OK);
    }
    db_close();
    testing_support::InDirectory in(dir_.path());
    std::string arg = "9";
    char* argv[] = {const_cast<char*>("vlresync"), arg.data(), nullptr};
    int rc = -1;
    capture_console([&] { rc = app::run(2, argv); });
    EXPECT_EQ(rc, 4);  // no such USERS file
    // Read after the run has ended, which works because it ran in this process and the settings
    // outlive it.
    const app::RunSettings& s = app::settings();
    EXPECT_EQ(std::string(s.held_dir), k.held_dir);
    EXPECT_EQ(std::string(s.users_path), k.users_path);
    EXPECT_STREQ(s.node_id, "9");
    EXPECT_FALSE(db_is_open());
  }
}

// A run killed inside a transaction leaves its journal: the next run rolls
// the database back before anything else, says so once, and runs on the
// database of the last commit; the run after it has nothing to say.
TEST(DriverRollback, TheNextRunSaysThatItRolledBackAnInterruptedRun) {
  testing_support::TempDir dir;
  tools::Board b = testing_support::board_of_users({"ADAMS", "SMITH"});
  // GONE is not among the board's users, so the run that completes has to drop it and keep ADAMS;
  // that tells a finished run from a mere rollback.
  b.files = {testing_support::held("A.ZIP", "SMITH", testing_support::day(9), {"ADAMS", "GONE"})};
  ASSERT_TRUE(testing_support::build_board(dir.path(), b));
  ::setenv("VLRESYNC_DRIVE_B", dir.path().c_str(), 1);
  const bool left = testing_support::leave_interrupted_run(dir.path(), {"1"});
  ::unsetenv("VLRESYNC_DRIVE_B");
  // Checked only after the variable is unset, so that a failure here does not leave the mapping to
  // later tests.
  ASSERT_TRUE(left);

  const std::string line =
      "\nThe Vellora database was rolled back to its last commit: an earlier run was "
      "interrupted.\n";
  const auto env = testing_support::board_env(dir.path());
  const RunResult next = run_vlresync(dir.path(), {"1"}, env);
  EXPECT_EQ(next.status, 0) << next.out;
  const std::size_t at = next.out.find(line);
  ASSERT_NE(at, std::string::npos) << next.out;
  // A second search from just behind the first hit: the line may appear only once.
  EXPECT_EQ(next.out.find(line, at + 1), std::string::npos) << next.out;
  // The rollback has to be told before the passes report, as they work on the restored database.
  EXPECT_LT(at, next.out.find("Validating Group Hosts")) << next.out;
  EXPECT_EQ(testing_support::read_files(dir.path()).at(0).recipients,
            std::vector<std::string>{"ADAMS"});
  EXPECT_EQ(testing_support::check_board(dir.path()).status, 0);

  // The run before has dealt with the journal, so this one finds nothing to roll back.
  const RunResult after = run_vlresync(dir.path(), {"1"}, env);
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_EQ(after.out.find("rolled back"), std::string::npos) << after.out;
}

}  // namespace
