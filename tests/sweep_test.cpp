// The sweep of held files, run in this process on whole boards: expired
// and missing files with their recipients and notices, files without
// recipients, names that are not plain file names, and the end of the
// sweep when the engine refuses a removal.
#include "app/sweep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/held_file_name.h"
#include "app/run_settings.h"
#include "app/exit_status.h"
#include "app/run_summary.h"
#include "engine/db.h"
#include "engine/layout.h"
#include "app/schema.h"
#include "platform/dos.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Strings = std::vector<std::string>;

// Holds the name check and the path builder to the same verdict: a name gets a path exactly when
// it counts as plain. Dots are allowed inside or in front of a name, but a name made of dots alone
// is refused, as are separators, colons, wildcards and control characters.
TEST(HeldFileName, OnlyPlainNamesGetAPath) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"REPORT.ZIP", true},
      {"a", true},
      {"12345678.123", true},
      {"NOEXT", true},
      {".PROFILE", true},
      {"A..B", true},
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {"..\\X", false},
      {"../X", false},
      {"\\X", false},
      {"/X", false},
      {"C:X", false},
      {"C:", false},
      {"SUB\\A.ZIP", false},
      {"A*.ZIP", false},
      {"?.ZIP", false},
      {"A\tB", false},
      {std::string("A\x7f", 2), false},
      {"ABCDEFGHIJKLM", false},  // 13 characters: longer than any DOS name
  };
  for (const Case& c : cases) {
    // The length is passed separately because a File field that is filled to its width has no NUL
    // to end it.
    EXPECT_EQ(app::is_plain_file_name(c.name.data(), c.name.size()), c.plain) << c.name;
    char path[app::kMaxHeldPath + 1];
    const bool made =
        app::held_file_path("B:\\HELD\\", c.name.data(), c.name.size(), path, sizeof path);
    EXPECT_EQ(made, c.plain) << c.name;
    // A refused name must leave an empty string in the buffer, not the directory alone, so that a
    // caller who used the path regardless would not reach the held directory itself.
    EXPECT_EQ(std::string(path), made ? "B:\\HELD\\" + c.name : "") << c.name;
  }
}

// Pins the buffer size from both sides: 81 characters of directory and 12 of name make 93, which
// must equal kMaxHeldPath.
TEST(HeldFileName, PathOfTheLongestDirectoryAndNameFits) {
  const std::string dir = std::string(80, 'D') + "\\";  // 81 with its backslash
  char path[app::kMaxHeldPath + 1];
  ASSERT_TRUE(app::held_file_path(dir.c_str(), "12345678.123", 12, path, sizeof path));
  EXPECT_EQ(std::string(path), dir + "12345678.123");
  EXPECT_EQ(std::strlen(path), app::kMaxHeldPath);
  // One byte less leaves no room for the NUL after the 93 characters, so the call has to refuse
  // instead of cutting the path short.
  EXPECT_FALSE(app::held_file_path(dir.c_str(), "12345678.123", 12, path, app::kMaxHeldPath));
}

// Judged after the drive is mapped and "." and ".." are resolved.
TEST(HeldFileName, DirectoriesThatResolveToTheHostRoot) {
  // This directory stands behind drive S, giving a mapped drive that is not the root. "S:\.." is
  // then its parent /tmp, still not the root, while R maps straight to "/". Q gets no mapping in
  // this test and must not count as the root.
  testing_support::TempDir dir;
  ::setenv("VLRESYNC_DRIVE_R", "/", 1);
  ::setenv("VLRESYNC_DRIVE_S", dir.path().c_str(), 1);
  struct Case {
    const char* dir;
    bool root;
  } const cases[] = {
      {"\\", true},        {"R:\\", true},         {"R:", true},      {"\\HELD\\..", true},
      {"/tmp/./..", true}, {"\\tmp\\..\\.", true}, {"\\HELD", false}, {"S:\\", false},
      {"S:\\..", false},   {"Q:\\", false},        {"/tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(app::names_host_root(c.dir), c.root) << c.dir;
  ::unsetenv("VLRESYNC_DRIVE_R");
  ::unsetenv("VLRESYNC_DRIVE_S");
}

// Fixture for one sweep over one board: a test describes the board, calls sweep() for the console
// text, and then looks at the notices, the records and the HELD directory that are left.
class Sweep : public ::testing::Test {
 protected:
  void TearDown() override { dos::fault::reset(); }

  // Builds the board, runs the sweep (after `prepare`, with the database
  // open) and returns what it printed.
  Console sweep(
      const tools::Board& board, const std::function<void()>& prepare = [] {}) {
    // A board that cannot be built or opened gives an empty Console. Since a sweep prints at least
    // its heading, the comparison of the output then fails in the test itself.
    if (!build_board(dir_.path(), board)) return {};
    // The board stays open until this function returns, so prepare and the sweep share one open
    // database, and the tests read the files only after this object is gone.
    OpenBoard open(dir_.path());
    if (!open.is_open()) return {};
    prepare();
    return capture_console([] { app::sweep_held_files(); });
  }

  // The name is compared as the host file system does it, which lets the letter case tests tell
  // old.zip from OLD.ZIP on a host that keeps them apart.
  bool on_disk(const std::string& name) const { return fs::exists(dir_.file("HELD/" + name)); }
  std::vector<Notice> notices() const { return parse_notices(read_file(dir_.file("VMESSAGE.1"))); }
  Strings file_names() const {
    Strings names;
    for (const FileRow& f : read_files(dir_.path())) names.push_back(f.name);
    return names;
  }
  Strings recipients() const { return read_key(dir_.path(), app::B2_FILES, "Dnloader", 31); }

  // The notice line's fields but the time, which the clock gives.
  static Notice notice(const char* code, const std::string& first, const std::string& second,
                       const std::string& file, const std::string& text1 = "",
                       const std::string& text2 = "") {
    // The empty string is the place of the time; without_times empties the same field in the
    // parsed notices, so that whole notices can be compared with ==.
    return Notice{code, first, second, notice_date_today(), "", file, text1, text2};
  }
  static std::vector<Notice> without_times(std::vector<Notice> v) {
    for (Notice& n : v) {
      // The time is checked for its length of five characters before it is dropped, so a missing
      // or malformed one does not go unnoticed.
      EXPECT_EQ(n.time.size(), 5u) << n.time;
      n.time.clear();
    }
    return v;
  }

  TempDir dir_;
};

TEST_F(Sweep, NoHeldFilesPrintsTheHeadingOnly) {
  Console c = sweep(board_of_users({"SMITH"}));
  EXPECT_EQ(c.out, "Checking for Expired or Missing Files\n");
  EXPECT_EQ(c.err, "");
}

TEST_F(Sweep, ExpiredFilesGoInFileOrderWithTwoNoticesPerRecipient) {
  tools::Board b = board_of_users({"JONES", "SMITH", "ADAMS"});
  // Expiry means earlier than today: TODAY.ZIP with day(0) stays, REPORT.ZIP with day(-1) goes,
  // and an expiry of 0 lies before every real date. The files are listed out of name order on
  // purpose, as the sweep must take ANCIENT.ARC before REPORT.ZIP, while the recipients of one
  // file keep the order given here.
  b.files = {held("TODAY.ZIP", "JONES", day(0), {"SMITH"}),
             held("REPORT.ZIP", "JONES", day(-1), {"SMITH", "ADAMS"}, "Q1 figures"),
             held("ANCIENT.ARC", "ADAMS", 0, {"JONES"}, "t1", "t2"),
             held("LATER.ZIP", "SMITH", day(30), {"JONES"})};
  Console c = sweep(b);
  EXPECT_EQ(c.out,
            "Checking for Expired or Missing Files\n"
            "File ANCIENT.ARC deleted due to expiration date.\n"
            "   Recipient JONES will not receive the file.\n"
            "File REPORT.ZIP deleted due to expiration date.\n"
            "   Recipient SMITH will not receive the file.\n"
            "   Recipient ADAMS will not receive the file.\n");
  EXPECT_EQ(c.err, "");
  // Three recipients make six notices, in pairs: code 6 is addressed to the recipient and names
  // the uploader second, code 7 is addressed to the uploader and names the recipient second.
  EXPECT_EQ(without_times(notices()),
            (std::vector<Notice>{notice("6", "JONES", "ADAMS", "ANCIENT.ARC", "t1", "t2"),
                                 notice("7", "ADAMS", "JONES", "ANCIENT.ARC", "t1", "t2"),
                                 notice("6", "SMITH", "JONES", "REPORT.ZIP", "Q1 figures"),
                                 notice("7", "JONES", "SMITH", "REPORT.ZIP", "Q1 figures"),
                                 notice("6", "ADAMS", "JONES", "REPORT.ZIP", "Q1 figures"),
                                 notice("7", "JONES", "ADAMS", "REPORT.ZIP", "Q1 figures")}));
  EXPECT_EQ(file_names(), (Strings{"LATER.ZIP", "TODAY.ZIP"}));
  // Only the recipients of the two remaining files are left, in key order: JONES from LATER.ZIP
  // and SMITH from TODAY.ZIP.
  EXPECT_EQ(recipients(), (Strings{"JONES", "SMITH"}));
  EXPECT_FALSE(on_disk("REPORT.ZIP"));
  EXPECT_FALSE(on_disk("ANCIENT.ARC"));
  EXPECT_TRUE(on_disk("TODAY.ZIP"));
  EXPECT_TRUE(on_disk("LATER.ZIP"));
  EXPECT_EQ(check_board(dir_.path()).status, 0);
}

TEST_F(Sweep, MissingFilesGetNotices9And10AndExpiredAndMissingCountsAsExpired) {
  tools::Board b = board_of_users({"JONES", "SMITH"});
  b.files = {held("GONE.ZIP", "JONES", day(5), {"SMITH"}, "a", "b"),
             held("OLD.ZIP", "SMITH", day(-3), {"JONES"}),
             held("HERE.ZIP", "SMITH", day(5), {"JONES"})};
  // GONE.ZIP is missing but not expired and gets codes 9 and 10. OLD.ZIP is both missing and
  // expired, and expiry decides: its text and its codes 6 and 7 are those of an expired file.
  b.files[0].on_disk = false;
  b.files[1].on_disk = false;
  Console c = sweep(b);
  EXPECT_EQ(c.out,
            "Checking for Expired or Missing Files\n"
            "File GONE.ZIP deleted due to not found on disk.\n"
            "   Recipient SMITH will not receive the file.\n"
            "File OLD.ZIP deleted due to expiration date.\n"
            "   Recipient JONES will not receive the file.\n");
  EXPECT_EQ(without_times(notices()),
            (std::vector<Notice>{notice("9", "SMITH", "JONES", "GONE.ZIP", "a", "b"),
                                 notice("10", "JONES", "SMITH", "GONE.ZIP", "a", "b"),
                                 notice("6", "JONES", "SMITH", "OLD.ZIP"),
                                 notice("7", "SMITH", "JONES", "OLD.ZIP")}));
  EXPECT_EQ(file_names(), Strings{"HERE.ZIP"});
  EXPECT_EQ(recipients(), Strings{"JONES"});
}

TEST_F(Sweep, HeldDirectoryThatDoesNotExistMakesEveryUnexpiredFileMissing) {
  tools::Board b = board_of_users({"JONES", "SMITH"});
  b.files = {held("A.ZIP", "JONES", day(5), {"SMITH"}), held("B.ZIP", "JONES", day(-5), {})};
  // The directory is changed only after the board is open, so the sweep looks for A.ZIP in a place
  // that does not exist, although the file lies in HELD. B.ZIP goes for its date, which needs no
  // look at the disk.
  Console c = sweep(b, [] { std::strcpy(app::settings().held_dir, "B:\\NOWHERE\\"); });
  EXPECT_EQ(c.out,
            "Checking for Expired or Missing Files\n"
            "File A.ZIP deleted due to not found on disk.\n"
            "   Recipient SMITH will not receive the file.\n"
            "File B.ZIP deleted due to expiration date.\n");
  EXPECT_EQ(file_names(), Strings{});
  EXPECT_TRUE(on_disk("A.ZIP"));  // never looked for where it lies
}

// A held file whose name on disk differs in letter case from its record's
// is the one deleted, for each of the sweep's reasons; its case variant
// that another record names exactly stays.
TEST_F(Sweep, HeldFilesNamedInOtherLetterCaseOnDiskAreDeleted) {
  tools::Board b = board_of_users({"JONES", "SMITH"});
  b.files = {held("OLD.ZIP", "JONES", day(-1), {"SMITH"}), held("LONE.ZIP", "JONES", day(5), {}),
             held("Kept.Zip", "JONES", day(5), {"SMITH"})};
  // The renames come after the board is built, so the records keep their upper-case names while
  // the files on disk differ. KEPT.ZIP is an extra file without a record of its own, there to show
  // that the exact match Kept.Zip is preferred and that neither is touched.
  Console c = sweep(b, [&] {
    fs::rename(dir_.file("HELD/OLD.ZIP"), dir_.file("HELD/old.zip"));
    fs::rename(dir_.file("HELD/LONE.ZIP"), dir_.file("HELD/Lone.zip"));
    std::ofstream(dir_.file("HELD/KEPT.ZIP")) << "another file";
  });
  EXPECT_EQ(c.out,
            "Checking for Expired or Missing Files\n"
            "File OLD.ZIP deleted due to expiration date.\n"
            "   Recipient SMITH will not receive the file.\n"
            "File LONE.ZIP deleted due to no more recipients.\n");
  EXPECT_FALSE(on_disk("old.zip"));
  EXPECT_FALSE(on_disk("Lone.zip"));
  EXPECT_TRUE(on_disk("Kept.Zip"));
  EXPECT_TRUE(on_disk("KEPT.ZIP"));
  EXPECT_EQ(file_names(), Strings{"Kept.Zip"});
}

TEST_F(Sweep, FilesWithoutRecipientsGoInTheSecondScanWithoutNotice) {
  tools::Board b = board_of_users({"JONES", "SMITH"});
  // C.ZIP and D.ZIP also lack recipients, but the first scan takes them for their date and their
  // absence. B.ZIP passes that scan and is left for the second, which is why it is printed last
  // although its name sorts first of the three.
  b.files = {held("B.ZIP", "JONES", day(5), {}), held("A.ZIP", "JONES", day(5), {"SMITH"}),
             held("C.ZIP", "JONES", day(-1), {}), held("D.ZIP", "JONES", day(9), {})};
  b.files[3].on_disk = false;
  Console c = sweep(b);
  EXPECT_EQ(c.out,
            "Checking for Expired or Missing Files\n"
            "File C.ZIP deleted due to expiration date.\n"
            "File D.ZIP deleted due to not found on disk.\n"
            "File B.ZIP deleted due to no more recipients.\n");
  // Notices are written for recipients, and none of the deleted files has one, so the message file
  // stays empty.
  EXPECT_EQ(read_file(dir_.file("VMESSAGE.1")), "");
  EXPECT_EQ(file_names(), Strings{"A.ZIP"});
  EXPECT_FALSE(on_disk("B.ZIP"));
  EXPECT_FALSE(on_disk("C.ZIP"));
  EXPECT_TRUE(on_disk("A.ZIP"));
  EXPECT_EQ(check_board(dir_.path()).status, 0);
}

TEST_F(Sweep, FileThatCannotBeDeletedStaysOnDiskWhileItsRecordGoes) {
  tools::Board b = board_of_users({"JONES"});
  // One file for each scan: KEEP.ZIP goes as expired in the first, HELD.ZIP for lack of recipients
  // in the second, so both places that delete from disk meet a refusal.
  b.files = {held("KEEP.ZIP", "JONES", day(-1), {}), held("HELD.ZIP", "JONES", day(5), {})};
  ASSERT_TRUE(build_board(dir_.path(), b));
  // Another task has both open: DOS refuses to delete them.
  testing_support::HeldFile keep(dir_.path(), "HELD\\KEEP.ZIP", dos::kReadOnly,
                                 dos::kShareDenyNone);
  testing_support::HeldFile other(dir_.path(), "HELD\\HELD.ZIP", dos::kReadOnly,
                                  dos::kShareDenyNone);
  ASSERT_EQ(keep.error(), 0);
  ASSERT_EQ(other.error(), 0);
  Console c;
  {
    // The inner block closes the board before its records are read back, while keep and other hold
    // their files open to the end of the test.
    OpenBoard open(dir_.path());
    ASSERT_TRUE(open.is_open());
    c = capture_console([] { app::sweep_held_files(); });
  }
  EXPECT_EQ(c.out,
            "Checking for Expired or Missing Files\n"
            "File KEEP.ZIP deleted due to expiration date.\n"
            "File HELD.ZIP deleted due to no more recipients.\n");
  // The refused deletions print nothing, and the console text is the same as if the files had
  // gone.
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(file_names(), Strings{});
  EXPECT_TRUE(on_disk("KEEP.ZIP"));
  EXPECT_TRUE(on_disk("HELD.ZIP"));
}

// A File name from the database that is not a plain file name is never
// looked for or deleted on disk: the record goes as if the file were
// missing (or as expired), and the file its path would reach survives.
TEST_F(Sweep, NameThatLeavesTheHeldDirectoryDeletesNothingOutsideIt) {
  TempDir elsewhere;
  ASSERT_TRUE(write_file(elsewhere.file("VICTIM"), "keep me"));
  tools::Board b = board_of_users({"JONES", "SMITH"});
  // Each name would reach something different if joined to the held directory: a file beside HELD,
  // a file on drive C, the board's own directory, or HELD itself for the empty name. The last one
  // is a harmless name of 13 characters, one too long for a path.
  b.files = {held("..\\VICTIM", "JONES", day(5), {"SMITH"}),
             held("..\\DBVICTIM", "JONES", day(-5), {}),
             held("C:VICTIM", "JONES", day(-5), {}),
             held("..", "JONES", day(-5), {}),
             held("", "JONES", day(5), {}),
             held("ABCDEFGHIJKLM", "JONES", day(5), {})};
  // The builder is told to put none of these on disk, as their names do not stand for files inside
  // HELD; the files that must survive are written by hand below.
  for (tools::BoardFile& f : b.files) f.on_disk = false;
  ASSERT_TRUE(write_file(dir_.file("VICTIM"), "keep me"));
  ASSERT_TRUE(write_file(dir_.file("DBVICTIM"), "keep me"));
  ::setenv("VLRESYNC_DRIVE_C", elsewhere.path().c_str(), 1);
  Console c = sweep(b);
  ::unsetenv("VLRESYNC_DRIVE_C");
  EXPECT_EQ(c.out,
            "Checking for Expired or Missing Files\n"
            "File  deleted due to not found on disk.\n"
            "File .. deleted due to expiration date.\n"
            "File ..\\DBVICTIM deleted due to expiration date.\n"
            "File ..\\VICTIM deleted due to not found on disk.\n"
            "   Recipient SMITH will not receive the file.\n"
            "File ABCDEFGHIJKLM deleted due to not found on disk.\n"
            "File C:VICTIM deleted due to expiration date.\n");
  EXPECT_EQ(without_times(notices()),
            (std::vector<Notice>{notice("9", "SMITH", "JONES", "..\\VICTIM"),
                                 notice("10", "JONES", "SMITH", "..\\VICTIM")}));
  EXPECT_EQ(file_names(), Strings{});
  EXPECT_EQ(read_file(dir_.file("VICTIM")), "keep me");
  EXPECT_EQ(read_file(dir_.file("DBVICTIM")), "keep me");
  EXPECT_EQ(read_file(elsewhere.file("VICTIM")), "keep me");
  // The dictionary must still be there after the record named ".." was removed, since that name
  // leads to the directory it lies in.
  EXPECT_TRUE(fs::exists(dir_.file("VL01CDB.DBD")));
  EXPECT_EQ(check_board(dir_.path()).status, 0);
}

// The File field filling all 13 bytes has no NUL: printed to its width.
TEST_F(Sweep, FullWidthNameIsPrintedToItsWidth) {
  tools::Board b = board_of_users({"JONES", "SMITH"});
  // The text of 61 characters has to come back whole in both notices, next to a name that has no
  // NUL to stop at.
  b.files = {held("ABCDEFGHIJKLM", "JONES", day(-1), {"SMITH"}, std::string(61, 'x'))};
  b.files[0].on_disk = false;
  Console c = sweep(b);
  EXPECT_EQ(c.out,
            "Checking for Expired or Missing Files\n"
            "File ABCDEFGHIJKLM deleted due to expiration date.\n"
            "   Recipient SMITH will not receive the file.\n");
  EXPECT_EQ(
      without_times(notices()),
      (std::vector<Notice>{notice("6", "SMITH", "JONES", "ABCDEFGHIJKLM", std::string(61, 'x')),
                           notice("7", "JONES", "SMITH", "ABCDEFGHIJKLM", std::string(61, 'x'))}));
}

// The sweep's removals are held until the commit: a commit that fails at
// its first write (the journal's) rolls every removal back, and the held
// files whose records stay are not deleted.  The sweep itself runs as it
// does without the fault.
TEST_F(Sweep, AFailedCommitKeepsEveryRecordAndItsHeldFile) {
  struct Case {
    const char* what;
    std::vector<tools::BoardFile> files;
  } cases[] = {
      {"expired file with recipients, a file without",
       {held("A.ZIP", "JONES", day(-1), {"SMITH", "JONES"}), held("B.ZIP", "JONES", day(5), {})}},
      {"files without recipients in both scans",
       {held("A.ZIP", "JONES", day(-1), {}), held("B.ZIP", "JONES", day(5), {}),
        held("Z.ZIP", "JONES", day(5), {"SMITH"})}},
  };
  for (const Case& c : cases) {
    std::string fault_free;
    // The run without the fault comes first, because its output is the reference for the failing
    // run. Each run builds its own board, so the second does not start from the first one's
    // removals.
    for (bool fail : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fail ? ", commit fails" : ""));
      TempDir dir;
      tools::Board b = board_of_users({"JONES", "SMITH"});
      b.files = c.files;
      ASSERT_TRUE(build_board(dir.path(), b));
      Strings before;
      for (const FileRow& f : read_files(dir.path())) before.push_back(f.name);
      // The last argument chooses whether the commit fails; the sweep has printed its lines by
      // then, which is why both runs must show the same text.
      const Console console = run_and_close(
          dir.path(), [] { app::sweep_held_files(); }, fail);
      if (!fail) {
        fault_free = console.out;
        continue;
      }
      EXPECT_EQ(console.out, fault_free);
      Strings names, present;
      for (const FileRow& f : read_files(dir.path())) names.push_back(f.name);
      EXPECT_EQ(names, before);
      // A record may stay only together with its file, so the names found on disk are collected in
      // record order and must equal the full list from before the sweep.
      for (const std::string& n : names)
        if (fs::exists(dir.file("HELD/" + n))) present.push_back(n);
      EXPECT_EQ(present, before);
      EXPECT_EQ(check_board(dir.path()).status, 0);
    }
  }
}

// B1_FILES slot 1 begins after the 32-byte data file header; its one
// OwnerBlock (first, last) follows the 6-byte slot prefix.
void point_first_recipient_past_the_end(const std::string& dir) {
  std::fstream f(dir + "/VL010001.DAT", std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(engine::kFileHeaderSize + long(engine::slot::owner_block_offset(0)));
  const unsigned char far[4] = {0x0f, 0x27, 0, 0};  // record 9999
  f.write(reinterpret_cast<const char*>(far), sizeof far);
}

// A failed read of the recipients must not pass for "no recipients". The expired file meets the
// error in the first scan, after its deletion line is printed; with day(1) the file passes that
// scan and meets it in the second, before any such line. Both times the record and the file on
// disk stay.
TEST_F(Sweep, UnreadableRecipientsEndTheSweepAndTheFileStays) {
  struct Case {
    const char* what;
    std::uint32_t expires;
    std::string out;
  } cases[] = {
      {"expired", day(-1),
       "Checking for Expired or Missing Files\n"
       "File A.ZIP deleted due to expiration date.\n"
       "Database error -1 while reading the recipients of A.ZIP; ending this pass.\n"},
      {"second scan", day(1),
       "Checking for Expired or Missing Files\n"
       "Database error -1 while reading the recipients of A.ZIP; ending this pass.\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    tools::Board b = board_of_users({"JONES", "SMITH"});
    b.files = {held("A.ZIP", "JONES", c.expires, {"SMITH"})};
    ASSERT_TRUE(build_board(dir.path(), b)) << c.what;
    // The damage is done while the board is closed, so the engine meets it when it reads the slot
    // during the sweep.
    point_first_recipient_past_the_end(dir.path());
    Console console;
    {
      OpenBoard open(dir.path());
      ASSERT_TRUE(open.is_open()) << c.what;
      console = capture_console([] { app::sweep_held_files(); });
    }
    EXPECT_EQ(console.out, c.out) << c.what;
    EXPECT_TRUE(fs::exists(dir.file("HELD/A.ZIP"))) << c.what;
    EXPECT_EQ(read_files(dir.path()).size(), 1u) << c.what;
  }
}

}  // namespace

namespace {

// A held file deleted from disk that a file passed earlier in the scan had
// found there: that file is missing now, and is taken in the order in
// which the scan would meet it when started again from the first file.
TEST_F(Sweep, DeletedHeldFileThatAnEarlierFileFoundMakesThatOneMissing) {
  // In each case two records share one file on disk, and the expired one takes it away. FILE is
  // passed as present, then FILE. expires and its deletion removes the same file, so FILE has to
  // be taken as missing although the scan had already gone by. The unrelated files must stay.
  struct Case {
    const char* what;
    std::vector<tools::BoardFile> files;
    std::vector<bool> on_disk;
    std::string out;
    Strings left;
  } cases[] = {
      {"a trailing dot names the same file",
       {held("FILE", "JONES", day(5), {"SMITH"}), held("FILE.", "SMITH", day(-1), {"JONES"}),
        held("ZED.ZIP", "JONES", day(5), {"SMITH"})},
       {true, false, true},
       "Checking for Expired or Missing Files\n"
       "File FILE. deleted due to expiration date.\n"
       "   Recipient JONES will not receive the file.\n"
       "File FILE deleted due to not found on disk.\n"
       "   Recipient SMITH will not receive the file.\n",
       {"ZED.ZIP"}},
      {"a lower-case name found its file without regard to case",
       {held("AA.ZIP", "JONES", day(5), {"SMITH"}), held("a.zip", "JONES", day(5), {"SMITH"}),
        held("MID.ZIP", "JONES", day(5), {"JONES"}), held("A.ZIP", "SMITH", day(-1), {"JONES"})},
       {true, false, true, true},
       "Checking for Expired or Missing Files\n"
       "File A.ZIP deleted due to expiration date.\n"
       "   Recipient JONES will not receive the file.\n"
       "File a.zip deleted due to not found on disk.\n"
       "   Recipient SMITH will not receive the file.\n",
       {"AA.ZIP", "MID.ZIP"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    tools::Board b = board_of_users({"JONES", "SMITH"});
    b.files = c.files;
    // The flags run parallel to the files. The second record of each pair's shared file is marked
    // absent, so that the builder creates the file once: for FILE and FILE. the flags are true and
    // false.
    for (std::size_t i = 0; i < c.on_disk.size(); ++i) b.files[i].on_disk = c.on_disk[i];
    ASSERT_TRUE(build_board(dir.path(), b)) << c.what;
    Console console;
    {
      OpenBoard open(dir.path());
      ASSERT_TRUE(open.is_open()) << c.what;
      console = capture_console([] { app::sweep_held_files(); });
    }
    EXPECT_EQ(console.out, c.out) << c.what;
    Strings names;
    for (const FileRow& f : read_files(dir.path())) names.push_back(f.name);
    // The survivors are compared by name and order, which shows that the extra look at earlier
    // files removed no others.
    EXPECT_EQ(names, c.left) << c.what;
  }
}

}  // namespace

// A failed read of the held-files directory is no listing: it is taken for
// a directory that cannot be reached.  When the listing fails, no file
// counts as missing; when only the type of one entry cannot be looked up,
// the files the listing told of are judged, and from that entry on no file
// counts as missing.  Expired files still go, the run ends with 4, the
// console says so and the error stream names the path and the reason.
TEST_F(Sweep, AHeldDirectoryThatCannotBeReadMakesNoFileMissing) {
  class Failing : public dos::EnvWrapper {
   public:
    Failing(dos::Env& target, bool listing) : EnvWrapper(target), listing_(listing) {}
    bool read_directory(const char* dir, std::vector<dos::DirectoryEntry>& entries) override {
      if (listing_) {
        dos::set_last_error(dos::kErrGeneralFailure);
        return false;
      }
      if (!EnvWrapper::read_directory(dir, entries)) return false;
      for (dos::DirectoryEntry& e : entries) e.kind = dos::DirectoryEntry::Kind::kUntold;
      return true;
    }
    bool find_first(const char* p) override {
      if (std::strstr(p, "HELD") != nullptr && std::strstr(p, "THERE") != nullptr) {
        dos::set_last_error(dos::kErrReadFault);
        return false;
      }
      return EnvWrapper::find_first(p);
    }

   private:
    bool listing_;
  };
  for (const bool listing : {true, false}) {
    SCOPED_TRACE(listing ? "the listing fails" : "an entry's lookup fails");
    app::reset_run_summary();
    app::reset_exit_status();
    tools::Board b = board_of_users({"JONES", "SMITH"});
    b.files = {held("ABSENT.ZIP", "JONES", day(5), {"SMITH"}),
               held("OLD.ZIP", "JONES", day(-5), {"SMITH"}),
               held("THERE.ZIP", "SMITH", day(5), {"JONES"}),
               held("ZLAST.ZIP", "SMITH", day(5), {"JONES"})};
    b.files[0].on_disk = false;
    b.files[3].on_disk = false;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_.path()))
      fs::remove_all(e.path());
    ASSERT_TRUE(build_board(dir_.path(), b));
    Console c;
    {
      OpenBoard open(dir_.path());
      ASSERT_TRUE(open.is_open());
      Failing failing(dos::current_env(), listing);
      dos::ScopedEnv use(failing);
      c = capture_console([] { app::sweep_held_files(); });
    }
    const std::string unreadable =
        "\nHeld files directory B:\\HELD cannot be read (host path " + dir_.file("HELD") + ": " +
        dos::error_reason(listing ? dos::kErrGeneralFailure : dos::kErrReadFault) +
        "; drive B: maps through VLRESYNC_DRIVE_B=" + dir_.path() +
        ");\nno held file counts as missing from it in this run.\n";
    if (listing)
      EXPECT_EQ(c.out, "Checking for Expired or Missing Files\n" + unreadable +
                           "File OLD.ZIP deleted due to expiration date.\n"
                           "   Recipient SMITH will not receive the file.\n");
    else
      EXPECT_EQ(c.out,
                "Checking for Expired or Missing Files\n"
                "File ABSENT.ZIP deleted due to not found on disk.\n"
                "   Recipient SMITH will not receive the file.\n"
                "File OLD.ZIP deleted due to expiration date.\n"
                "   Recipient SMITH will not receive the file.\n" +
                    unreadable);
    EXPECT_NE(c.err.find((listing ? "cannot read the directory " : "cannot look for ") +
                         dir_.file("HELD")),
              std::string::npos)
        << c.err;
    EXPECT_EQ(app::exit_status_so_far(), 4);
    EXPECT_EQ(file_names(), listing ? (Strings{"ABSENT.ZIP", "THERE.ZIP", "ZLAST.ZIP"})
                                    : (Strings{"THERE.ZIP", "ZLAST.ZIP"}));
    EXPECT_TRUE(on_disk("THERE.ZIP"));
    app::settings().held_dir_reachable = true;
    app::reset_run_summary();
    app::reset_exit_status();
  }
}

namespace {

// The deletions of held files that a commit makes, as the host paths the
// sweep recorded (the database's own files go by their DOS paths).
class DeletionLog : public dos::EnvWrapper {
 public:
  DeletionLog() : EnvWrapper(dos::current_env()) {}
  int delete_file(const char* p) override {
    if (p[0] == '/') paths.push_back(p);
    return EnvWrapper::delete_file(p);
  }
  Strings paths;
};

// Each deletion names the host path that its held file resolves to when it
// is recorded, as the directory stands: through a held-files directory that
// is a link, in the letter case of the entry on disk (not of the record),
// for every file of the directory after the first one too.
TEST_F(Sweep, DeletionsNameTheHostPathsTheHeldFilesResolveTo) {
  struct Case {
    const char* what;
    bool linked;      // HELD a link to a directory elsewhere
    Strings records;  // expired held files, in the order the sweep meets them
    Strings disk;     // their entries on disk
  } const cases[] = {
      {"the held directory a link", true, {"A.ZIP", "B.ZIP", "C.ZIP"}, {"A.ZIP", "B.ZIP", "C.ZIP"}},
      {"entries in other letter case",
       false,
       {"A.ZIP", "B.ZIP", "C.ZIP", "D.ZIP"},
       {"a.zip", "B.ZIP", "c.Zip", "D.zip"}},
      {"both", true, {"A.ZIP", "B.ZIP", "C.ZIP"}, {"A.ZIP", "b.zip", "C.zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir board, elsewhere;
    tools::Board b = board_of_users({"JONES"});
    for (const std::string& name : c.records) b.files.push_back(held(name, "JONES", day(-1), {}));
    ASSERT_TRUE(build_board(board.path(), b));
    std::string held_dir = board.file("HELD");
    if (c.linked) {
      const std::string real = elsewhere.file("Real Held");
      fs::rename(held_dir, real);
      fs::create_symlink(real, held_dir);
      held_dir = real;
    }
    for (std::size_t i = 0; i < c.records.size(); ++i)
      fs::rename(held_dir + "/" + c.records[i], held_dir + "/" + c.disk[i]);
    ASSERT_TRUE(write_file(held_dir + "/KEPT.ZIP", "not a held file of the board"));
    DeletionLog log;
    {
      OpenBoard open(board.path());
      ASSERT_TRUE(open.is_open());
      dos::ScopedEnv use(log);
      capture_console([] { app::sweep_held_files(); });
      open.close();
    }
    Strings expected;
    for (const std::string& name : c.disk)
      expected.push_back(fs::canonical(held_dir).string() + "/" + name);
    EXPECT_EQ(log.paths, expected);
    for (const std::string& name : c.disk) EXPECT_FALSE(fs::exists(held_dir + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(held_dir + "/KEPT.ZIP"));
  }
}

// A held file that another task replaces by a link between the sweep and
// the commit: the commit deletes the link, never the file it leads to, and
// the files beside it as the sweep recorded them.
TEST_F(Sweep, AHeldFileReplacedByALinkBeforeTheCommitLosesTheLinkOnly) {
  tools::Board b = board_of_users({"JONES"});
  for (const char* name : {"A.ZIP", "B.ZIP", "C.ZIP"})
    b.files.push_back(held(name, "JONES", day(-1), {}));
  ASSERT_TRUE(build_board(dir_.path(), b));
  ASSERT_TRUE(write_file(dir_.file("OUTSIDE.DAT"), "not a held file"));
  Console c;
  {
    OpenBoard open(dir_.path());
    ASSERT_TRUE(open.is_open());
    c = capture_console([] { app::sweep_held_files(); });
    fs::remove(dir_.file("HELD/B.ZIP"));
    fs::create_symlink(dir_.file("OUTSIDE.DAT"), dir_.file("HELD/B.ZIP"));
    open.close();
  }
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(db_undeleted_count(), 0);
  for (const char* name : {"A.ZIP", "B.ZIP", "C.ZIP"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.file(std::string("HELD/") + name)))) << name;
  EXPECT_EQ(read_file(dir_.file("OUTSIDE.DAT")), "not a held file");
  EXPECT_EQ(file_names(), Strings{});
}

}  // namespace
