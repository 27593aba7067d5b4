// The users table kept in step with the USERS file: the full rebuild and the
// incremental freshen, run in this process in a fresh directory, the table
// read back through the engine afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "app/control_db.h"
#include "app/schema.h"
#include "app/users.h"
#include "engine/db.h"
#include "platform/dos.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/temp_dir.h"

namespace {

using dos::fault::Op;
using testing_support::capture_console;
using testing_support::Console;
using testing_support::HeldFile;
using testing_support::LocalTime;
using testing_support::read_file;
using testing_support::set_mtime;
using testing_support::UserRow;
using testing_support::users_record;

// Printed both when the table's data file is missing and when a freshen hands over, where it
// follows the freshen heading.
const std::string kRebuildHeading =
    "\nVellora Users Database not found, or USERS has been severely altered\n"
    "(recovered from a back-up version, or you have 'packed' it).\n"
    "\nRebuilding Vellora Users Database from scratch; please wait...\n";
// Also serves as a marker: output that starts with it shows that the freshen got past its
// time-stamp test and its exclusive open.
const std::string kFreshenHeading = "Freshening Users Database; please wait...\n";

// The total counts rows stored, not records read: four records with one at level 0 give 3. The
// dots follow the heading's own line end, so with no dots an empty line stands before "Done".
std::string rebuilt(int total, const std::string& dots = "") {
  return kRebuildHeading + dots + "\nDone. Total Users on File: " + std::to_string(total) + "\n";
}
// The total counts rows changed plus rows added. A user who is examined and found unchanged does
// not count.
std::string freshened(int total, const std::string& dots = "") {
  return kFreshenHeading + dots + "\nDone. Total Users Updated: " + std::to_string(total) + "\n";
}

// A row as the program stores it, for comparing with what the table holds.
struct Row {
  std::string name;
  int level;
  // The date as a decimal yyyymmdd number, with the century worked out from the two-digit year in
  // USERS: 991231 is stored as 19991231 and 000115 as 20000115.
  std::uint32_t level_date;
  // The record's position in USERS, counted from 1. Level-0 records are not stored but still take
  // up a position.
  int users_rec;
  bool operator==(const Row&) const = default;
};
// GoogleTest finds this through the argument's namespace and uses it to print rows when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.name << ", " << r.level << ", " << r.level_date << ", " << r.users_rec
            << "}";
}

class UsersTableTest : public ::testing::Test {
 protected:
  // The open database is state of the whole process, so a test starts only if the one before it
  // closed it. Only the control database is written here: the users data file does not exist until
  // a test seeds or rebuilds it.
  void SetUp() override {
    dos::fault::reset();
    ASSERT_FALSE(db_is_open());
    ASSERT_TRUE(testing_support::write_control_db(dir_.path(), {}));
    users_path_ = dir_.file("USERS");
  }
  // The seam is reset first, so that a fault still armed by a test that stopped early cannot hit
  // the close.
  void TearDown() override {
    dos::fault::reset();
    if (db_is_open()) db_close();
  }

  // The records are joined without separators. An entry need not be a whole record: the dots test
  // appends a short tail this way.
  void write_users(const std::vector<std::string>& records) {
    std::string bytes;
    for (const std::string& r : records) bytes += r;
    ASSERT_TRUE(testing_support::write_file(users_path_, bytes));
  }

  // Rows in the table, Name order.
  std::vector<Row> table() {
    // Starts at -1 so that a read which never reports a status fails the check. The check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    int status = -1;
    std::vector<UserRow> rows = testing_support::read_users_table(dir_.path(), &status);
    EXPECT_EQ(status, DB_OK);
    std::vector<Row> out;
    for (const UserRow& r : rows) out.push_back({r.name, r.level, r.level_date, r.users_rec});
    return out;
  }

  // Tests that seed more than once delete the data and key files first, so that the rows of an
  // earlier round do not mix with the new ones. A failed ASSERT in here leaves only this helper,
  // not the calling test.
  void seed_table(const std::vector<Row>& rows) {
    std::vector<UserRow> stored;
    for (const Row& r : rows) {
      UserRow u;
      u.name = r.name;
      u.level = static_cast<std::uint16_t>(r.level);
      u.level_date = r.level_date;
      u.users_rec = static_cast<std::uint16_t>(r.users_rec);
      stored.push_back(u);
    }
    ASSERT_TRUE(testing_support::store_users(dir_.path(), stored));
  }

  // The time stamps that decide between "no update" and a freshen.
  void stamp(const LocalTime& users, const LocalTime& data) {
    // Has to come after write_users and seed_table, since writing either file gives it the current
    // time again.
    ASSERT_TRUE(set_mtime(users_path_, users));
    ASSERT_TRUE(set_mtime(dir_.file(app::kUsersDataFile), data));
  }

  // A table of `seed` written before a USERS file in which AL changed:
  // a freshen is due.
  void table_behind_users(const std::vector<Row>& seed) {
    std::remove(dir_.file(app::kUsersDataFile).c_str());
    std::remove(dir_.file(app::kUsersKeyFile).c_str());
    seed_table(seed);
    write_users(
        {users_record("al", "240310", "240310", 11), users_record("bo", "240101", "240101", 2)});
    stamp({2024, 3, 15, 18, 0, 0}, {2024, 3, 10, 23, 0, 0});
  }
  // After a freshen that failed: the database and the USERS file closed,
  // the table as it was.
  void expect_left_alone(const std::vector<Row>& seed) {
    EXPECT_FALSE(db_is_open());
    EXPECT_EQ(table(), seed);
    expect_users_file_closed();
  }

  // The temporary directory is the current one only during the call, which lets the program find
  // its database by bare file names. The result comes back through rc because the return value
  // carries the console text.
  Console freshen(int& rc) {
    testing_support::InDirectory in(dir_.path());
    return capture_console([&] { rc = app::freshen_users(users_path_.c_str()); });
  }

  Console rebuild(int& rc) {
    testing_support::InDirectory in(dir_.path());
    // rebuild_users takes over this handle. The helper does not close it, and the tests check
    // afterwards that it is closed, after a success and after a refused rebuild alike.
    dos::Handle h = dos::open_shared(users_path_.c_str(), dos::kReadOnly, dos::kShareDenyNone);
    EXPECT_NE(h, dos::kNoHandle);
    return capture_console([&] { rc = app::rebuild_users(h); });
  }

  bool exists(const std::string& name) const {
    struct stat st;
    return ::stat(dir_.file(name).c_str(), &st) == 0;
  }

  // The structure is zeroed first, so that a failed stat does not hand back an indeterminate time.
  std::time_t mtime(const std::string& name) const {
    struct stat st {};
    ::stat(dir_.file(name).c_str(), &st);
    return st.st_mtime;
  }

  // The USERS file is no longer held open by this process: a delete of it
  // (which any open through the DOS layer refuses) succeeds.
  void expect_users_file_closed() {
    // The contents are saved before the delete and put back after it, so that the check can run in
    // the middle of a test. The rewritten file carries the current time, which is why looping
    // tests stamp it again in each round.
    std::string copy = read_file(users_path_);
    EXPECT_EQ(dos::delete_file(users_path_.c_str()), 0) << "USERS file left open";
    testing_support::write_file(users_path_, copy);
  }

  testing_support::TempDir dir_;
  std::string users_path_;
};

// ---------------------------------------------------------------------------
// Rebuild

TEST_F(UsersTableTest, RebuildStoresEveryUserWithItsPosition) {
  // This row has no counterpart in USERS, so it shows whether the rebuild starts from an empty
  // table or merges into the old one.
  seed_table({{"OLD USER", 5, 19990101, 9}});
  // The arguments are name, last activity, level date and level. Activity plays no part in a
  // rebuild: Jones has none and is stored. Of positions 1 to 4 only the second is dropped for its
  // level, so 1, 3 and 4 remain. Level 255 is the top of the byte, and an empty name is still a
  // user.
  write_users({users_record("smith, john", "240301", "991231", 20),
               users_record("skipped", "240301", "240101", 0),
               users_record("Jones", "      ", "000115", 255),
               users_record("", "240301", "800101", 1)});
  int rc = -1;
  Console c = rebuild(rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.out, rebuilt(3));
  EXPECT_EQ(c.err, "");
  EXPECT_FALSE(db_is_open());
  expect_users_file_closed();
  // The old table is gone; the level-0 record counts for the positions.
  EXPECT_EQ(table(), (std::vector<Row>{{"", 1, 19800101, 4},
                                       {"JONES", 255, 20000115, 3},
                                       {"SMITH, JOHN", 20, 19991231, 1}}));
}

// The name field is 31 bytes: the upper-cased name, one NUL, then spaces. "SMITH, JOHN" takes 11 +
// 1 + 19 and the empty name 1 + 30. The blank row is read first because NUL sorts below any
// letter.
TEST_F(UsersTableTest, RebuildStoresTheNameFieldByteForByte) {
  write_users({users_record("smith, john", "", "991231", 20), users_record("", "", "", 3)});
  int rc = -1;
  rebuild(rc);
  std::vector<UserRow> rows = testing_support::read_users_table(dir_.path());
  // Fatal, because the lines below index both rows.
  ASSERT_EQ(rows.size(), 2u);
  std::string smith = std::string("SMITH, JOHN") + '\0' + std::string(19, ' ');
  std::string blank = std::string(1, '\0') + std::string(30, ' ');
  EXPECT_EQ(rows[0].raw.substr(0, 31), blank);
  EXPECT_EQ(rows[1].raw.substr(0, 31), smith);
  // Level 20, date 19991231 (0x01310ABF), position 1, little-endian.
  EXPECT_EQ(rows[1].raw.substr(31), std::string("\x14\x00\xbf\x0a\x31\x01\x01\x00", 8));
}

TEST_F(UsersTableTest, RebuildOfAnEmptyUsersFileLeavesNoTableFiles) {
  seed_table({{"OLD USER", 5, 19990101, 1}});
  // Without this check the last expectation could pass merely because the seed had made no file.
  ASSERT_TRUE(exists(app::kUsersDataFile));
  write_users({});
  int rc = -1;
  Console c = rebuild(rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.out, rebuilt(0));
  EXPECT_TRUE(table().empty());
  // Checked after the table has been read, so it also shows that reading a missing table does not
  // create its files.
  EXPECT_FALSE(exists(app::kUsersDataFile));
}

// One dot stands for ten records read, stored or not: 25 records give two dots although only 17
// are stored, and 35 give three although only 24 are. The tail of x bytes is shorter than a record
// and must add neither a row nor a dot.
TEST_F(UsersTableTest, RebuildReadsWholeRecordsAndPrintsDots) {
  struct Case {
    int records;  // every third one level 0
    std::size_t trailing;
    const char* dots;
  };
  const Case cases[] = {{2, 200, ""}, {25, 0, ".."}, {35, 399, "..."}};
  // No clean-up between the cases is needed, since each rebuild replaces the table that the one
  // before it left.
  for (const Case& k : cases) {
    std::vector<std::string> recs;
    int stored = 0;
    for (int i = 1; i <= k.records; ++i) {
      unsigned char level = i % 3 == 0 ? 0 : 10;
      // The comparison adds 1 for a record with a level and 0 otherwise, which gives 2, 17 and 24
      // for the three cases.
      stored += level != 0;
      recs.push_back(users_record("user " + std::to_string(i), "", "240101", level));
    }
    recs.push_back(std::string(k.trailing, 'x'));
    write_users(recs);
    int rc = -1;
    Console c = rebuild(rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(c.out, rebuilt(stored, k.dots)) << k.records;
    std::vector<Row> rows = table();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(stored));
    for (const Row& r : rows)  // "USER n" is stored with position n
      EXPECT_EQ(r.name, "USER " + std::to_string(r.users_rec));
  }
}

// Case and trailing spaces do not tell names apart, so both records become TWIN. The Name key
// accepts duplicates, and the two rows differ by position.
TEST_F(UsersTableTest, RebuildKeepsUsersOfTheSameName) {
  write_users({users_record("twin", "", "240101", 1), users_record("TWIN  ", "", "240202", 2)});
  int rc = -1;
  rebuild(rc);
  EXPECT_EQ(table(), (std::vector<Row>{{"TWIN", 1, 20240101, 1}, {"TWIN", 2, 20240202, 2}}));
}

TEST_F(UsersTableTest, RebuildWithoutTheExclusiveOpenDeletesNothing) {
  seed_table({{"KEPT", 7, 20240101, 1}});
  std::string data = read_file(dir_.file(app::kUsersDataFile));
  std::string keys = read_file(dir_.file(app::kUsersKeyFile));
  write_users({users_record("new", "", "240101", 1)});
  // Holding the dictionary with everything denied makes the exclusive open fail with 32, the DOS
  // sharing violation. The rebuild must get past that open before it prints its heading or deletes
  // a file.
  HeldFile other(dir_.path(), app::kDictionaryName, dos::kReadWrite, dos::kShareDenyReadWrite);
  ASSERT_EQ(other.error(), 0);
  int rc = -1;
  Console c = rebuild(rc);
  // Released before the table is read back, since that read needs the dictionary too.
  other.release();
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(c.err, "Cannot Open Database File: VL01CDB.DBD\n: errnum = 32\n");
  EXPECT_EQ(c.out.find("Rebuilding"), std::string::npos);
  EXPECT_FALSE(db_is_open());
  expect_users_file_closed();
  EXPECT_EQ(read_file(dir_.file(app::kUsersDataFile)), data);
  EXPECT_EQ(read_file(dir_.file(app::kUsersKeyFile)), keys);
  EXPECT_EQ(table(), (std::vector<Row>{{"KEPT", 7, 20240101, 1}}));
}

TEST_F(UsersTableTest, RebuildLeavesATableThatAnotherTaskHoldsOpen) {
  seed_table({{"KEPT", 7, 20240101, 1}});
  write_users({users_record("new", "", "240101", 1)});
  // Both files must be found free before either is deleted. With the key file held, a rebuild that
  // had already deleted the data file would fail the byte comparison below.
  for (const char* held : {app::kUsersDataFile, app::kUsersKeyFile}) {
    std::string data = read_file(dir_.file(app::kUsersDataFile));
    std::string keys = read_file(dir_.file(app::kUsersKeyFile));
    // Even a read-only open that denies nothing is enough to block a delete.
    HeldFile other(dir_.path(), held, dos::kReadOnly, dos::kShareDenyNone);
    ASSERT_EQ(other.error(), 0);
    int rc = -1;
    Console c = rebuild(rc);
    EXPECT_EQ(rc, 4) << held;
    EXPECT_EQ(c.out, "\nCannot delete " + std::string(held) +
                         " (another task has it open); the Vellora Users Database was not "
                         "rebuilt.\n");
    EXPECT_FALSE(db_is_open());
    expect_users_file_closed();
    EXPECT_EQ(read_file(dir_.file(app::kUsersDataFile)), data) << held;
    EXPECT_EQ(read_file(dir_.file(app::kUsersKeyFile)), keys) << held;
    other.release();
    EXPECT_EQ(table(), (std::vector<Row>{{"KEPT", 7, 20240101, 1}})) << held;
  }
}

// ---------------------------------------------------------------------------
// Freshen: the time-stamp test

TEST_F(UsersTableTest, NoUpdateWhenTheTableWasWrittenAfterTheUsersFile) {
  seed_table({{"AL", 1, 20240101, 1}, {"BO", 2, 20240101, 2}});
  // A changed level that the freshen would pick up, were it to run.
  write_users(
      {users_record("al", "240301", "240101", 9), users_record("bo", "240301", "240101", 2)});
  struct Case {
    LocalTime users, data;
  };
  // A DOS time word counts seconds in twos: 12:00:00 and 12:00:01 give the same word, 12:00:02 the
  // next one. Equal words on the same day count as up to date.
  const Case cases[] = {
      {{2024, 3, 1, 12, 0, 0}, {2024, 3, 1, 12, 0, 2}},  // two seconds later
      {{2024, 3, 1, 12, 0, 0}, {2024, 3, 1, 12, 0, 1}},  // same time word
      // Time words compare unsigned: 16:00 (0x8000) is not less than 12:00.
      {{2024, 3, 1, 12, 0, 0}, {2024, 3, 1, 16, 0, 0}},
  };
  for (const Case& k : cases) {
    stamp(k.users, k.data);
    // Taken after the stamping. The stamps lie in 2024, so only a write made by the run itself can
    // bring the data file's time up to this value.
    std::time_t before = std::time(nullptr);
    int rc = -1;
    Console c = freshen(rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(c.out, "\nNo update neccesary.\n");
    EXPECT_FALSE(db_is_open());
    expect_users_file_closed();
    // The write-back gives the data file this run's time.
    EXPECT_GE(mtime(app::kUsersDataFile), before);
    // AL keeps level 1 although USERS says 9, which shows that no record was examined.
    EXPECT_EQ(table(), (std::vector<Row>{{"AL", 1, 20240101, 1}, {"BO", 2, 20240101, 2}}));
  }
}

// Dates are tested for equality before times are looked at. A data file from a later day therefore
// still leads to a freshen, with that later day as the window: at March 2nd BO is examined and AL,
// active on the 1st, is not. At March 1st both are.
TEST_F(UsersTableTest, FreshenRunsUnlessSameDayAndNotEarlierFromTheDataFilesDay) {
  struct Case {
    const char* what;
    LocalTime users, data;
    std::vector<Row> after;  // AL is active on March 1st, BO on March 2nd
  };
  const Case cases[] = {
      {"two seconds earlier",
       {2024, 3, 1, 12, 0, 2},
       {2024, 3, 1, 12, 0, 0},
       {{"AL", 9, 20240301, 1}, {"BO", 9, 20240302, 2}}},
      {"a day later: that day is the window",
       {2024, 3, 1, 12, 0, 0},
       {2024, 3, 2, 8, 0, 0},
       {{"AL", 1, 20240101, 1}, {"BO", 9, 20240302, 2}}},
      {"a day earlier",
       {2024, 3, 2, 12, 0, 0},
       {2024, 3, 1, 23, 0, 0},
       {{"AL", 9, 20240301, 1}, {"BO", 9, 20240302, 2}}},
  };
  for (const Case& k : cases) {
    // The previous case left level 9 in the table, so both files go before the seed levels 1 and 2
    // are stored again.
    std::remove(dir_.file(app::kUsersDataFile).c_str());
    std::remove(dir_.file(app::kUsersKeyFile).c_str());
    seed_table({{"AL", 1, 20240101, 1}, {"BO", 2, 20240101, 2}});
    write_users(
        {users_record("al", "240301", "240301", 9), users_record("bo", "240302", "240302", 9)});
    stamp(k.users, k.data);
    int rc = -1;
    Console c = freshen(rc);
    // Level 9 occurs only in USERS, so the rows expected to hold it are the ones updated: 2, 1 and
    // 2 for the three cases.
    int changed = 0;
    for (const Row& r : k.after) changed += r.level == 9;
    EXPECT_EQ(rc, 0) << k.what;
    EXPECT_EQ(c.out, freshened(changed)) << k.what;
    EXPECT_EQ(table(), k.after) << k.what;
  }
}

TEST_F(UsersTableTest, NoUpdateOnAnEmptyTableWritesNothing) {
  // A data file whose one record has been deleted again.
  seed_table({{"AL", 1, 20240101, 1}});
  ASSERT_EQ(db_open(dir_.dos_dir().c_str(), app::kDictionaryName, DB_SHARE_DENY_READ_WRITE), DB_OK);
  // The delete names no key and acts on the record just fetched, so this fetch has to come first.
  ASSERT_EQ(db_fetch_first(app::A_USERS, app::kKeyName, app::users_rec), DB_OK);
  ASSERT_EQ(db_delete(app::A_USERS), DB_OK);
  db_close();
  write_users({users_record("al", "240301", "240101", 1)});
  // Stamped after the close, so that nothing the engine writes while closing can replace the time.
  stamp({2024, 3, 1, 12, 0, 0}, {2024, 3, 1, 12, 0, 2});
  std::time_t stamped = mtime(app::kUsersDataFile);
  int rc = -1;
  Console c = freshen(rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.out, "\nNo update neccesary.\n");
  EXPECT_TRUE(table().empty());
  // With no row to write back, the data file is not touched and keeps its old stamp, unlike in the
  // test with a filled table.
  EXPECT_EQ(mtime(app::kUsersDataFile), stamped);
}

// ---------------------------------------------------------------------------
// Freshen: the records examined and what becomes of them

TEST_F(UsersTableTest, FreshenExaminesUsersActiveSinceTheWindowDate) {
  // The window date is March 10th, from the data file's stamp, and is itself included. Two rows
  // count: AL, changed, and FAY, added. FAY gets position 7 because GUS occupies 6 without being
  // stored, and her stored date is the level date of the 14th, not the activity date of the 15th.
  seed_table({{"AL", 1, 20240101, 1},
              {"BO", 2, 20240101, 2},
              {"CY", 3, 20240101, 3},
              {"DI", 4, 20240101, 4},
              {"EV", 5, 20240101, 5}});
  write_users({
      users_record("al", "240310", "240310", 11),  // on the window date: changed
      users_record("bo", "240309", "240309", 12),  // the day before: not examined
      users_record("cy", "240311", "240101", 3),   // examined, nothing changed
      users_record("di", "240312", "240312", 0),   // level 0: left as it is
      users_record("ev", "      ", "240312", 15),  // no activity: never examined
      users_record("gus", "240301", "240301", 7),  // new but not active: not added
      users_record("fay", "240315", "240314", 6),  // new and active: added
  });
  stamp({2024, 3, 15, 18, 0, 0}, {2024, 3, 10, 23, 0, 0});
  int rc = -1;
  Console c = freshen(rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.out, freshened(2));
  EXPECT_EQ(table(), (std::vector<Row>{{"AL", 11, 20240310, 1},
                                       {"BO", 2, 20240101, 2},
                                       {"CY", 3, 20240101, 3},
                                       {"DI", 4, 20240101, 4},
                                       {"EV", 5, 20240101, 5},
                                       {"FAY", 6, 20240314, 7}}));
}

TEST_F(UsersTableTest, FreshenAddsTheNewUserWithItsPositionAndCountsIt) {
  seed_table({{"AL", 1, 20240101, 1}});
  write_users({users_record("al", "240101", "240101", 1),
               users_record("New Comer", "240320", "240320", 4)});
  // The USERS file written now, the table on an earlier day.
  std::time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // struct tm counts years from 1900 and months from 0, while LocalTime takes the full year and
  // months from 1.
  stamp({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec},
        {2024, 3, 10, 23, 0, 0});
  int rc = -1;
  Console c = freshen(rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.out, freshened(1));
  EXPECT_EQ(table(), (std::vector<Row>{{"AL", 1, 20240101, 1}, {"NEW COMER", 4, 20240320, 2}}));
  // The completed freshen wrote the data file: the next run has nothing to do.
  c = freshen(rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.out, "\nNo update neccesary.\n");
}

TEST_F(UsersTableTest, FreshenNeverAddsALevelZeroUser) {
  // AL is seeded at position 2 because HAL comes first in the file. Had HAL not been counted, AL
  // would look moved and the freshen would hand over to a rebuild.
  seed_table({{"AL", 1, 20240101, 2}});
  write_users({users_record("hal", "240315", "240315", 0),  // new, active, level 0
               users_record("al", "240315", "240101", 1)});
  stamp({2024, 3, 15, 18, 0, 0}, {2024, 3, 10, 23, 0, 0});
  int rc = -1;
  Console c = freshen(rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.out, freshened(0));
  EXPECT_EQ(table(), (std::vector<Row>{{"AL", 1, 20240101, 2}}));
}

// The BBS may have its USERS file open for writing while the freshen reads
// it: the freshen opens it read-only and denying nothing.
TEST_F(UsersTableTest, FreshenReadsAUsersFileThatTheBoardHoldsOpen) {
  seed_table({{"AL", 1, 20240101, 1}});
  write_users({users_record("al", "240315", "240315", 5)});
  stamp({2024, 3, 15, 18, 0, 0}, {2024, 3, 10, 23, 0, 0});
  // An open that denied writing would be refused while this handle exists. The check that USERS is
  // closed is left out here, because this handle alone would block its delete.
  HeldFile board(dir_.path(), "USERS", dos::kReadWrite, dos::kShareDenyNone);
  ASSERT_EQ(board.error(), 0);
  int rc = -1;
  Console c = freshen(rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.out, freshened(1));
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(table(), (std::vector<Row>{{"AL", 5, 20240315, 1}}));
}

// All activity lies before the window, so nobody is examined and the total is 0. The three dots
// show that progress counts records read, 35 / 10, not records examined.
TEST_F(UsersTableTest, FreshenPrintsDotsOverTheWholeFile) {
  std::vector<Row> seed;
  std::vector<std::string> recs;
  for (int i = 1; i <= 35; ++i) {
    std::string name = "USER " + std::to_string(i);
    seed.push_back({name, 1, 20240101, i});
    recs.push_back(users_record(name, "240101", "240101", 1));
  }
  seed_table(seed);
  write_users(recs);
  stamp({2024, 3, 20, 18, 0, 0}, {2024, 3, 10, 23, 0, 0});
  int rc = -1;
  Console c = freshen(rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.out, freshened(0, "..."));
}

// ---------------------------------------------------------------------------
// Freshen: hand-overs to the rebuild

TEST_F(UsersTableTest, FreshenHandsOverWhenTheTableNoLongerMatches) {
  struct Case {
    const char* what;
    std::vector<std::string> users;
    std::vector<Row> after;
  };
  const Case cases[] = {
      {"packed: a user removed from the middle",
       {users_record("al", "240101", "240101", 1), users_record("cy", "240311", "240101", 3)},
       {{"AL", 1, 20240101, 1}, {"CY", 3, 20240101, 2}}},
      {"packed, nobody examined: the last record's position",
       {users_record("al", "240101", "240101", 1), users_record("cy", "240101", "240101", 3)},
       {{"AL", 1, 20240101, 1}, {"CY", 3, 20240101, 2}}},
      {"the last record has level 0",
       {users_record("al", "240101", "240101", 1), users_record("bo", "240101", "240101", 2),
        users_record("cy", "240101", "240101", 3), users_record("gone", "240311", "240101", 0)},
       {{"AL", 1, 20240101, 1}, {"BO", 2, 20240101, 2}, {"CY", 3, 20240101, 3}}},
      {"two records with one name",
       {users_record("al", "240101", "240101", 1), users_record("bo", "240311", "240101", 2),
        users_record("cy", "240101", "240101", 3), users_record("Bo ", "240312", "240101", 8)},
       {{"AL", 1, 20240101, 1},
        {"BO", 2, 20240101, 2},
        {"BO", 8, 20240101, 4},
        {"CY", 3, 20240101, 3}}},
  };
  for (const Case& k : cases) {
    seed_table({{"AL", 1, 20240101, 1}, {"BO", 2, 20240101, 2}, {"CY", 3, 20240101, 3}});
    write_users(k.users);
    stamp({2024, 3, 20, 18, 0, 0}, {2024, 3, 10, 23, 0, 0});
    int rc = -1;
    Console c = freshen(rc);
    EXPECT_EQ(rc, 0) << k.what;
    EXPECT_EQ(c.out, kFreshenHeading + rebuilt(static_cast<int>(k.after.size()))) << k.what;
    EXPECT_FALSE(db_is_open());
    expect_users_file_closed();
    EXPECT_EQ(table(), k.after) << k.what;
    // Start the next case from a clean table.
    std::remove(dir_.file(app::kUsersDataFile).c_str());
    std::remove(dir_.file(app::kUsersKeyFile).c_str());
  }
}

// A USERS file without one whole record (a crash of the BBS, a bad
// restore) while the table holds users: rebuilt from it, the table would
// lose every user.  Nothing changes, unless the rebuild is asked for.
TEST_F(UsersTableTest, UsersFileWithoutAWholeRecordLeavesAFullTableAlone) {
  const std::vector<Row> seeded = {{"AL", 1, 20240101, 1}, {"BO", 2, 20240101, 2}};
  for (const std::size_t size : {std::size_t(0), std::size_t(399)}) {
    seed_table(seeded);
    ASSERT_TRUE(testing_support::write_file(users_path_, std::string(size, 'x')));
    stamp({2024, 3, 20, 18, 0, 0}, {2024, 3, 10, 23, 0, 0});
    const std::string before = read_file(dir_.file(app::kUsersDataFile));
    int rc = -1;
    Console c = freshen(rc);
    EXPECT_EQ(rc, 4) << size;
    EXPECT_EQ(c.out, "\nThe BBS Users File " + users_path_ +
                         " holds no user record, but the Vellora Users Database\n"
                         "does; it was not changed.  If the board really has no user left, run\n"
                         "vlresync --rebuild-users.\n")
        << size;
    EXPECT_FALSE(db_is_open());
    expect_users_file_closed();
    EXPECT_EQ(read_file(dir_.file(app::kUsersDataFile)), before) << size;
    EXPECT_EQ(table(), seeded) << size;
    std::remove(dir_.file(app::kUsersDataFile).c_str());
    std::remove(dir_.file(app::kUsersKeyFile).c_str());
  }
  // Asked for, the rebuild empties the table as it always has.
  seed_table(seeded);
  write_users({});
  stamp({2024, 3, 20, 18, 0, 0}, {2024, 3, 10, 23, 0, 0});
  int rc = -1;
  Console c;
  {
    testing_support::InDirectory in(dir_.path());
    c = capture_console([&] { rc = app::freshen_users(users_path_.c_str(), true); });
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.out, rebuilt(0));
  EXPECT_EQ(table(), std::vector<Row>{});
}

// Without a data file there is no stamp to compare, so the rebuild starts at once and the freshen
// heading does not appear.
TEST_F(UsersTableTest, FreshenRebuildsWhenTheDataFileIsMissing) {
  write_users({users_record("al", "240101", "240101", 1)});
  ASSERT_FALSE(exists(app::kUsersDataFile));
  int rc = -1;
  Console c = freshen(rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.out, rebuilt(1));
  EXPECT_EQ(table(), (std::vector<Row>{{"AL", 1, 20240101, 1}}));
}

// The message goes to standard output and names the path as it was passed in. The seeded table
// exists, so the missing USERS file is the only cause.
TEST_F(UsersTableTest, UsersFileThatDoesNotOpen) {
  seed_table({{"AL", 1, 20240101, 1}});
  int rc = -1;
  Console c = freshen(rc);  // no USERS file written
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(c.out, "Cannot open BBS Users File: " + users_path_ + "\n");
  EXPECT_FALSE(db_is_open());
  EXPECT_EQ(table(), (std::vector<Row>{{"AL", 1, 20240101, 1}}));
}

TEST_F(UsersTableTest, UsersFileThatDoesNotOpenAgainAtTheHandOver) {
  // Packed file: the hand-over comes at CY.  The open that fails is the
  // first one after the freshen has begun reading: found by failing each
  // open in turn until the freshen's heading stands before the message.
  const std::vector<Row> seed = {
      {"AL", 1, 20240101, 1}, {"BO", 2, 20240101, 2}, {"CY", 3, 20240101, 3}};
  const std::string expected =
      kFreshenHeading + "Cannot open BBS Users File: " + users_path_ + "\n";
  bool seen = false;
  // The limit of 40 only ends the search. If no open up to there gives the expected output, the
  // check of seen after the loop fails.
  for (int nth = 1; nth <= 40 && !seen; ++nth) {
    // An earlier attempt may have gone through to a complete rebuild, so each one starts again
    // from the seed.
    std::remove(dir_.file(app::kUsersDataFile).c_str());
    std::remove(dir_.file(app::kUsersKeyFile).c_str());
    seed_table(seed);
    write_users(
        {users_record("al", "240101", "240101", 1), users_record("cy", "240311", "240101", 3)});
    stamp({2024, 3, 20, 18, 0, 0}, {2024, 3, 10, 23, 0, 0});
    dos::fault::reset();
    // Armed after the files are set up, so that opens made by the set-up are not counted.
    dos::fault::arm(Op::Open, nth, dos::kErrAccessDenied);
    int rc = -1;
    Console c = freshen(rc);
    // Disarmed before the checks, which open files themselves when they read the table back.
    dos::fault::reset();
    // rfind with position 0 tests for a prefix. A failure of the first open of USERS gives the
    // same message without the heading and is passed over, as are failures of other files.
    if (c.out.rfind(kFreshenHeading, 0) != 0 || c.out.find("Cannot open BBS") == std::string::npos)
      continue;
    seen = true;
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(c.out, expected);
    EXPECT_FALSE(db_is_open());
    // The reopening of USERS therefore comes before anything of the old table is deleted.
    EXPECT_EQ(table(), seed) << "the table keeps its records";
  }
  EXPECT_TRUE(seen);
}

// The stamps call for a freshen, so the run gets as far as the exclusive open and fails there,
// before its heading. USERS must be closed on this way out too.
TEST_F(UsersTableTest, FreshenWithoutTheExclusiveOpen) {
  seed_table({{"AL", 1, 20240101, 1}});
  write_users({users_record("al", "240101", "240101", 1)});
  stamp({2024, 3, 20, 18, 0, 0}, {2024, 3, 10, 23, 0, 0});
  HeldFile other(dir_.path(), app::kDictionaryName, dos::kReadWrite, dos::kShareDenyReadWrite);
  ASSERT_EQ(other.error(), 0);
  int rc = -1;
  Console c = freshen(rc);
  other.release();
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(c.err, "Cannot Open Database File: VL01CDB.DBD\n: errnum = 32\n");
  EXPECT_EQ(c.out.find("Freshening"), std::string::npos);
  expect_users_file_closed();
  EXPECT_EQ(table(), (std::vector<Row>{{"AL", 1, 20240101, 1}}));
}

}  // namespace

// A time stamp that cannot be read (a failed fstat of the USERS file or of
// the users data file), or a data file whose open fails for another reason
// than its absence, tells nothing of what changed: never a window of 1980
// that examines every user, never a rebuild.  4, a line on the console and
// one on the error stream naming the file and the reason; the table stays.
TEST_F(UsersTableTest, FreshenThatCannotTellWhatChangedLeavesTheTable) {
  class Failing : public dos::EnvWrapper {
   public:
    Failing(dos::Env& target, int nth_time, bool open_data)
        : EnvWrapper(target), nth_time_(nth_time), open_data_(open_data) {}
    int file_date_time(dos::Handle h, std::uint16_t& d, std::uint16_t& t) override {
      if (++times_ == nth_time_) {
        dos::set_last_error(dos::kErrGeneralFailure);
        return -1;
      }
      return EnvWrapper::file_date_time(h, d, t);
    }
    dos::Handle open_shared(const char* p, int access, unsigned share) override {
      if (open_data_ && std::strstr(p, app::kUsersDataFile) != nullptr) {
        dos::set_last_error(dos::kErrAccessDenied);
        return dos::kNoHandle;
      }
      return EnvWrapper::open_shared(p, access, share);
    }

   private:
    int nth_time_;
    bool open_data_;
    int times_ = 0;
  };
  const std::vector<Row> seed = {{"AL", 1, 20240101, 1}, {"BO", 2, 20240101, 2}};
  struct Case {
    const char* what;
    int nth_time;
    bool open_data;
    std::string file;
    const char* doing;
  } const cases[] = {
      {"USERS file's time", 1, false, users_path_, "read the time of"},
      {"data file's time", 2, false, dir_.file(app::kUsersDataFile), "read the time of"},
      {"data file's open", 0, true, dir_.file(app::kUsersDataFile), "open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table_behind_users(seed);
    int rc = -1;
    Console out;
    {
      Failing failing(dos::current_env(), c.nth_time, c.open_data);
      dos::ScopedEnv use(failing);
      out = freshen(rc);
    }
    EXPECT_EQ(rc, 4);
    EXPECT_NE(out.out.find("the Vellora Users Database was not changed."), std::string::npos)
        << out.out;
    EXPECT_NE(out.err.find(std::string("cannot ") + c.doing + " " + c.file), std::string::npos)
        << out.err;
    expect_left_alone(seed);
  }
}

// A USERS file whose length cannot be had, or whose start cannot be gone
// back to after it, is a USERS file that cannot be read: 4, the table as it
// was, never a hand-over to the rebuild (which a read from its end would
// bring: no user found where the table has them).
TEST_F(UsersTableTest, FreshenThatCannotPlaceTheUsersFileLeavesTheTable) {
  class SeekFails : public dos::EnvWrapper {
   public:
    SeekFails(dos::Env& target, std::string users, int nth)
        : EnvWrapper(target), users_(std::move(users)), nth_(nth) {}
    dos::Handle open_shared(const char* p, int access, unsigned share) override {
      const dos::Handle h = EnvWrapper::open_shared(p, access, share);
      if (users_ == p) users_handle_ = h;
      return h;
    }
    long seek_file(dos::Handle h, std::uint32_t offset, dos::SeekFrom from) override {
      if (h == users_handle_ && ++seeks_ == nth_) {
        dos::set_last_error(dos::kErrGeneralFailure);
        return -1;
      }
      return EnvWrapper::seek_file(h, offset, from);
    }
    int seeks() const { return seeks_; }

   private:
    std::string users_;
    int nth_;
    dos::Handle users_handle_ = dos::kNoHandle;
    int seeks_ = 0;
  };
  const std::vector<Row> seed = {{"AL", 1, 20240101, 1}, {"BO", 2, 20240101, 2}};
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth == 1 ? "its length" : "back to its start");
    table_behind_users(seed);
    int rc = -1;
    Console out;
    {
      SeekFails failing(dos::current_env(), users_path_, nth);
      dos::ScopedEnv use(failing);
      out = freshen(rc);
      EXPECT_GE(failing.seeks(), nth);
    }
    EXPECT_EQ(rc, 4);
    EXPECT_NE(out.out.find("The BBS Users File could not be read to its end; the Vellora Users "
                           "Database was not changed.\n"),
              std::string::npos)
        << out.out;
    EXPECT_EQ(out.out.find("Rebuilding"), std::string::npos) << out.out;
    EXPECT_NE(out.err.find("cannot read " + users_path_), std::string::npos) << out.err;
    expect_left_alone(seed);
  }
}
