// The program end to end: whole boards built on disk, the real vlresync
// run in them as the nightly batch job runs it, and its console, exit
// status, message file, held files and database compared afterwards; the
// database must check sound after every run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/schema.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Strings = std::vector<std::string>;

constexpr const char* kBanner =
    "\n\n\n\nVellora Version 1.1 User Database Rebuilder for PCBoard 14.5a\n";
// The freshen prints this when the user database already matches. passes() cuts the console right
// behind it, so it serves only runs where the freshen had nothing to do; the sample board's first
// run updates users and is searched line by line instead.
constexpr const char* kNoUpdate = "\nNo update neccesary.\n";
// In the order the passes run. expected() pairs entry i with its i-th list, and the
// unreachable-directory test looks up entry 3 to place its warning, so the order matters to both.
constexpr const char* kHeadings[] = {"Validating Group Hosts\n", "Validating Group Members\n",
                                     "Validating File Recipients\n",
                                     "Checking for Expired or Missing Files\n"};

// GoogleTest makes a new fixture for each test, so each one has its own directory. A test
// describes a board, run() builds it and runs the program there, and the helpers below read back
// what is left: console, message file, database rows and held files.
class BoardRun : public ::testing::Test {
 protected:
  // Builds the board and runs `vlresync 1` in it.
  RunResult run(const tools::Board& board, const EnvVars& extra = {},
                const std::vector<std::string>& args = {"1"}) {
    // If the board cannot be built no run is made, and the empty result then fails the banner
    // check in passes().
    if (!build_board(dir_.path(), board)) return {};
    EnvVars env = board_env(dir_.path());
    // Extra variables come after the board's own, as when a test maps drive C as well.
    env.insert(env.end(), extra.begin(), extra.end());
    return run_vlresync(dir_.path(), args, env);
  }

  // What the passes printed: everything after the banner, the copyright
  // line and the freshen's "No update neccesary." line.
  static std::string passes(const RunResult& r) {
    // rfind with position 0 only tries the start of the text, so this is a "starts with" test.
    EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
    const std::size_t at = r.out.find(kNoUpdate);
    if (at == std::string::npos) {
      // ASSERT macros need a function returning void, so the failure is recorded here and the
      // whole output handed back; the caller's comparison then shows what was printed.
      ADD_FAILURE() << "no freshen line in:\n" << r.out;
      return r.out;
    }
    // The cut lies behind the marker's own newline, so the result starts with the first heading.
    return r.out.substr(at + std::string(kNoUpdate).size());
  }

  // The four headings with each pass's lines after its own.
  static std::string expected(const Strings& hosts, const Strings& members,
                              const Strings& recipients, const Strings& sweep) {
    std::string out;
    // Pointers in heading order, so that index i picks a heading and the lines that belong under
    // it.
    const Strings* lines[] = {&hosts, &members, &recipients, &sweep};
    for (int i = 0; i < 4; ++i) {
      // A heading is printed whether or not its pass had anything to report: four empty lists give
      // the four headings and nothing else.
      out += kHeadings[i];
      for (const std::string& l : *lines[i]) out += l + "\n";
    }
    return out;
  }

  // Reads the message file in the order it was written. The time of a run cannot be known
  // beforehand, so only its form is checked, five characters with a colon in the middle, and it is
  // then emptied to match what notice() builds.
  std::vector<Notice> notices() const {
    std::vector<Notice> v = parse_notices(read_file(dir_.file("VMESSAGE.1")));
    for (Notice& n : v) {
      // A line that is no notice has no time to check; it stays in the list so that a test can see
      // older lines kept.
      if (n.code == "BAD LINE") continue;
      EXPECT_TRUE(n.time.size() == 5 && n.time[2] == ':') << n.time;
      n.time.clear();
    }
    return v;
  }
  // The expected counterpart of an entry from notices(): today's date and an empty time. The two
  // names come in the order the message file has them, which differs between the codes of a pair:
  // 6 has the recipient first, 7 has it second.
  static Notice notice(const char* code, const std::string& first, const std::string& second,
                       const std::string& file, const std::string& text1 = "",
                       const std::string& text2 = "") {
    return Notice{code, first, second, notice_date_today(), "", file, text1, text2};
  }

  // Looks at the database, while on_disk() looks at the directory. Tests ask both because the two
  // can differ: with an unreachable held directory OLD.ZIP leaves the database but stays on disk.
  Strings file_names() const {
    Strings names;
    for (const FileRow& f : read_files(dir_.path())) names.push_back(f.name);
    return names;
  }
  bool on_disk(const std::string& name) const { return fs::exists(dir_.file("HELD/" + name)); }

  // Status 0 also means that no notices are waiting: a board with pending ones checks with 3, so
  // this cannot be used straight after a run that could not write its message file.
  void expect_sound() const {
    RunResult check = check_board(dir_.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }

  // The board's own directory; its held files lie one level down in HELD.
  TempDir dir_;
};

TEST_F(BoardRun, EmptyTablesPrintTheHeadingsOnly) {
  RunResult r = run(board_of_users({"SMITH", "JONES"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(passes(r), expected({}, {}, {}, {}));
  // The whole console: banner, one copyright line, the freshen's line, the
  // headings; nothing else anywhere in between.
  const std::size_t copyright_end = r.out.find('\n', std::string(kBanner).size());
  ASSERT_NE(copyright_end, std::string::npos);
  EXPECT_EQ(r.out.substr(copyright_end + 1), kNoUpdate + expected({}, {}, {}, {}));
  // A run with nothing to tell does not create the message file.
  EXPECT_FALSE(fs::exists(dir_.file("VMESSAGE.1")));
  expect_sound();
}

TEST_F(BoardRun, HostsThatAreNoUsersAreRemovedAndLowerCaseUsersKept) {
  tools::Board b = board_of_users({"SMITH", "ADAMS"});
  // SMITH is stored in capitals, so LOWER shows that a host is matched without regard to case.
  // GONE hosts three groups, so removing it from one must not end the search for the others.
  // BLANKS has a host of three blanks, which is not an empty host and is no user either.
  b.groups = {{"LOWER", "smith", {"ADAMS"}},
              {"G1", "GONE", {"SMITH"}},
              {"G2", "GONE", {}},
              {"G3", "GONE", {}},
              {"BLANKS", "   ", {}}};
  RunResult r = run(b);
  EXPECT_EQ(r.status, 0);
  // The blank host prints as its three blanks and the one before "removed", four in all. BLANKS
  // was built last but is reported first: the lines do not follow the order of building.
  EXPECT_EQ(passes(r),
            expected({"    removed as Host of Group BLANKS", "GONE removed as Host of Group G1",
                      "GONE removed as Host of Group G2", "GONE removed as Host of Group G3"},
                     {}, {}, {}));
  // Only the host is emptied. The group itself and its members stay, as SMITH in G1, and "smith"
  // keeps its spelling.
  EXPECT_EQ(read_groups(dir_.path()), (std::vector<GroupRow>{{"BLANKS", "", {}},
                                                             {"G1", "", {"SMITH"}},
                                                             {"G2", "", {}},
                                                             {"G3", "", {}},
                                                             {"LOWER", "smith", {"ADAMS"}}}));
  expect_sound();
}

TEST_F(BoardRun, MembersWithoutGroupGoSilentlyAndNonUsersLeaveEachGroup) {
  tools::Board b = board_of_users({"BAKER", "CARTER", "SMITH"});
  // The members of G1 are given out of order, with users and non-users mixed, so that a removal in
  // the middle of the group must not lose its neighbours.
  b.groups = {{"G1", "SMITH", {"ZETA", "BAKER", "ADAMS", "CARTER"}},
              {"G2", "SMITH", {"JONES", "SMITH"}},
              {"G3", "SMITH", {"JONES"}}};
  // Member records that belong to no group. BAKER is a user and LOST is not; both must go without
  // a line, so being a user does not save such a record.
  b.orphan_members = {"LOST", "BAKER"};
  RunResult r = run(b);
  EXPECT_EQ(r.status, 0);
  // The lines come by member name and then by group, not group by group: ZETA of G1 follows JONES
  // of G3.
  EXPECT_EQ(passes(r),
            expected({},
                     {"ADAMS removed as Member of Group G1", "JONES removed as Member of Group G2",
                      "JONES removed as Member of Group G3", "ZETA removed as Member of Group G1"},
                     {}, {}));
  // G3 loses its only member and still stays.
  EXPECT_EQ(read_groups(dir_.path()), (std::vector<GroupRow>{{"G1", "SMITH", {"BAKER", "CARTER"}},
                                                             {"G2", "SMITH", {"SMITH"}},
                                                             {"G3", "SMITH", {}}}));
  // Reads the key itself instead of going through the groups, so a record left without a group
  // would show up here. BAKER appears once, for G1; the one without a group is gone.
  EXPECT_EQ(read_key(dir_.path(), app::C2_GROUPS, "Member", 31),
            (Strings{"BAKER", "CARTER", "SMITH"}));
  EXPECT_FALSE(fs::exists(dir_.file("VMESSAGE.1")));
  expect_sound();
}

TEST_F(BoardRun, RecipientsNoLongerUsersAreRemovedWithNoticeAndAFileLeftWithoutGoes) {
  tools::Board b = board_of_users({"JONES", "SMITH", "ADAMS"});
  // Both files expire in ten days, so expiry plays no part. REPORT.ZIP loses one of three
  // recipients and stays; LONELY.ZIP loses its only one.
  b.files = {held("REPORT.ZIP", "JONES", day(10), {"SMITH", "GONE", "ADAMS"}, "Q1 figures"),
             held("LONELY.ZIP", "SMITH", day(10), {"FORMER"}, "t1", "t2")};
  // Recipient records under no file, one a non-user and one a user; neither may give a line or a
  // notice.
  b.orphan_recipients = {"STRAY", "SMITH"};
  ASSERT_TRUE(write_file(dir_.file("VMESSAGE.1"), "an older line\r\n"));
  RunResult r = run(b);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The third pass only takes the recipient away; the file left without any goes in the fourth.
  EXPECT_EQ(passes(r), expected({}, {},
                                {"FORMER removed as Recipient of File LONELY.ZIP",
                                 "GONE removed as Recipient of File REPORT.ZIP"},
                                {"File LONELY.ZIP deleted due to no more recipients."}));
  // Compared as raw bytes, so the older line must survive with its line end, ahead of whatever was
  // added.
  const std::string bytes = read_file(dir_.file("VMESSAGE.1"));
  EXPECT_EQ(bytes.rfind("an older line\r\n", 0), 0u);
  // There is one notice 8 for each removed recipient and none for the deletion of LONELY.ZIP. The
  // older line parses as a BAD LINE with its text in the second field.
  EXPECT_EQ(notices(),
            (std::vector<Notice>{{"BAD LINE", "an older line", {}, {}, {}, {}, {}, {}},
                                 notice("8", "SMITH", "FORMER", "LONELY.ZIP", "t1", "t2"),
                                 notice("8", "JONES", "GONE", "REPORT.ZIP", "Q1 figures")}));
  std::vector<FileRow> files = read_files(dir_.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "REPORT.ZIP");
  // Within the file the recipients keep the order they were added in, while the key below gives
  // them by name.
  EXPECT_EQ(files[0].recipients, (Strings{"SMITH", "ADAMS"}));
  EXPECT_EQ(read_key(dir_.path(), app::B2_FILES, "Dnloader", 31), (Strings{"ADAMS", "SMITH"}));
  EXPECT_FALSE(on_disk("LONELY.ZIP"));
  EXPECT_TRUE(on_disk("REPORT.ZIP"));
  expect_sound();
}

TEST_F(BoardRun, ExpiringTodayStaysAndExpiredYesterdayGoesWithNotices6And7) {
  tools::Board b = board_of_users({"JONES", "SMITH", "ADAMS"});
  // The two sides of the limit: a file whose date is today stays, one dated yesterday goes.
  b.files = {held("TODAY.ZIP", "JONES", day(0), {"SMITH"}),
             held("YESTER.ZIP", "JONES", day(-1), {"SMITH", "ADAMS"}, "Q1 figures")};
  RunResult r = run(b);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(passes(r), expected({}, {}, {},
                                {"File YESTER.ZIP deleted due to expiration date.",
                                 "   Recipient SMITH will not receive the file.",
                                 "   Recipient ADAMS will not receive the file."}));
  // Each recipient gives a pair, 6 and then 7, before the next recipient's, so two recipients make
  // four notices. They follow the file's own recipient order, SMITH before ADAMS.
  EXPECT_EQ(notices(),
            (std::vector<Notice>{notice("6", "SMITH", "JONES", "YESTER.ZIP", "Q1 figures"),
                                 notice("7", "JONES", "SMITH", "YESTER.ZIP", "Q1 figures"),
                                 notice("6", "ADAMS", "JONES", "YESTER.ZIP", "Q1 figures"),
                                 notice("7", "JONES", "ADAMS", "YESTER.ZIP", "Q1 figures")}));
  EXPECT_EQ(file_names(), Strings{"TODAY.ZIP"});
  EXPECT_EQ(read_key(dir_.path(), app::B2_FILES, "Dnloader", 31), Strings{"SMITH"});
  EXPECT_TRUE(on_disk("TODAY.ZIP"));
  EXPECT_FALSE(on_disk("YESTER.ZIP"));
  expect_sound();
}

TEST_F(BoardRun, MissingFileGetsNotices9And10AndAFileWithoutRecipientsGoesLast) {
  tools::Board b = board_of_users({"JONES", "SMITH"});
  b.files = {held("GONE.ZIP", "JONES", day(5), {"SMITH"}, "lost", "sorry"),
             held("EMPTY.ZIP", "SMITH", day(5), {}), held("KEPT.ZIP", "SMITH", day(5), {"JONES"})};
  // GONE.ZIP stays in the database but is not put into the held directory.
  b.files[0].on_disk = false;
  RunResult r = run(b);
  EXPECT_EQ(r.status, 0);
  // EMPTY.ZIP comes after GONE.ZIP although its name sorts first: files without recipients are
  // dealt with after the expired and missing ones.
  EXPECT_EQ(passes(r), expected({}, {}, {},
                                {"File GONE.ZIP deleted due to not found on disk.",
                                 "   Recipient SMITH will not receive the file.",
                                 "File EMPTY.ZIP deleted due to no more recipients."}));
  // Nothing is written for EMPTY.ZIP, which has no recipient to name.
  EXPECT_EQ(notices(),
            (std::vector<Notice>{notice("9", "SMITH", "JONES", "GONE.ZIP", "lost", "sorry"),
                                 notice("10", "JONES", "SMITH", "GONE.ZIP", "lost", "sorry")}));
  EXPECT_EQ(file_names(), Strings{"KEPT.ZIP"});
  EXPECT_FALSE(on_disk("EMPTY.ZIP"));
  expect_sound();
}

// A held-files directory that cannot be reached (a share not mounted
// tonight) makes no file missing: only expired files and files without
// recipients go, a line names the directory, and the run ends with 4.
TEST_F(BoardRun, HeldDirectoryThatDoesNotExistMakesNoFileMissing) {
  tools::Board b = board_of_users({"JONES", "SMITH"});
  // The settings name a directory that is not there, while the files are still built under HELD.
  b.held_value = "B:\\NOWHERE";
  // A.ZIP would be reported missing if the absent directory were taken for an empty one. OLD.ZIP
  // has expired and has no recipients; the line gives expiration as the reason.
  b.files = {held("A.ZIP", "JONES", day(5), {"SMITH"}), held("OLD.ZIP", "JONES", day(-2), {})};
  RunResult r = run(b);
  EXPECT_EQ(r.status, 4);
  std::string want = expected({}, {}, {}, {"File OLD.ZIP deleted due to expiration date."});
  // The warning is printed between the third pass and the sweep, hence the insertion in front of
  // the last heading.
  want.insert(want.find(kHeadings[3]),
              "\nHeld files directory B:\\NOWHERE cannot be reached (host path " +
                  dir_.file("NOWHERE") +
                  ": path not found, or not a directory; drive B: maps through "
                  "VLRESYNC_DRIVE_B=" +
                  dir_.path() + ");\nno held file counts as missing from it in this run.\n");
  EXPECT_EQ(passes(r), want);
  EXPECT_EQ(notices(), std::vector<Notice>{});
  EXPECT_EQ(file_names(), Strings{"A.ZIP"});
  EXPECT_TRUE(on_disk("A.ZIP"));  // it lies where the settings do not look
  // Its record is gone, but the run could not reach the directory that holds the file.
  EXPECT_TRUE(on_disk("OLD.ZIP"));
  expect_sound();
}

TEST_F(BoardRun, MessageFileThatCannotBeWrittenIsReportedAndItsNoticesWaitForTheNextRun) {
  tools::Board b = board_of_users({"JONES", "SMITH"});
  b.files = {held("GONE.ZIP", "JONES", day(5), {"SMITH"})};
  b.files[0].on_disk = false;
  // A directory of that name cannot be opened for writing even by root, whom permission bits would
  // not stop.
  ASSERT_TRUE(fs::create_directories(dir_.file("VMESSAGE.1")));  // in the way
  // The held-files directory is empty: confirmed so.
  RunResult r = run(b, {}, {"--held-dir-empty", "1"});
  EXPECT_EQ(r.status, 16);  // output that could not be written
  EXPECT_EQ(passes(r), expected({}, {}, {},
                                {"File GONE.ZIP deleted due to not found on disk.",
                                 "   Recipient SMITH will not receive the file."}));
  // One line for both notices (9 and 10), with the host path and the reason.
  EXPECT_EQ(r.err, "Cannot write notices to " + dir_.file("VMESSAGE.1") +
                       ": access denied; 2 notices are kept in the board for the next run\n");
  // The file's record is deleted even though its notices could not be delivered; they wait in the
  // pending file instead.
  EXPECT_EQ(file_names(), Strings{});
  EXPECT_TRUE(fs::exists(dir_.file("VL01APND.PND")));
  // Called directly because expect_sound() would demand status 0.
  RunResult check = run_program(VLCDB_BIN, dir_.path(), {"check", "."});
  EXPECT_EQ(check.status, 3) << check.out << check.err;  // sound, work pending
  EXPECT_NE(check.out.find("pending: 2 notices wait in VL01APND.PND for the next run (to "
                           "VMESSAGE.1)\n"),
            std::string::npos)
      << check.out;
  // A pending file whose count of what it delivered does not check: a
  // problem (nothing tells which of its notices went out).
  const std::string kept = read_file(dir_.file("VL01APND.PND"));
  std::string damaged = kept;
  // One changed byte turns the pending status 3 into a problem, status 1. The intact contents are
  // put back below, since the next run has to deliver them.
  damaged[8] = '\x01';
  ASSERT_TRUE(write_file(dir_.file("VL01APND.PND"), damaged));
  check = run_program(VLCDB_BIN, dir_.path(), {"check", "."});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_NE(check.out.find("VL01APND.PND: file: its count of what it delivered does not check"),
            std::string::npos)
      << check.out;
  ASSERT_TRUE(write_file(dir_.file("VL01APND.PND"), kept));

  // The next night, with nothing of its own to tell, delivers them once.
  fs::remove(dir_.file("VMESSAGE.1"));
  // Not run(), which would build the board again over the one with the waiting notices.
  r = run_vlresync(dir_.path(), {"1"}, board_env(dir_.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(notices(), (std::vector<Notice>{notice("9", "SMITH", "JONES", "GONE.ZIP"),
                                            notice("10", "JONES", "SMITH", "GONE.ZIP")}));
  EXPECT_FALSE(fs::exists(dir_.file("VL01APND.PND")));
  expect_sound();  // nothing waits any more
  // A third run must add nothing: the count stays at two.
  r = run_vlresync(dir_.path(), {"1"}, board_env(dir_.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(notices().size(), 2u);
}

// The message file is appended to in place: it keeps its mode and its
// owner (another user's, when the run may give it one), and its lines.
TEST_F(BoardRun, TheMessageFileKeepsItsOwnerAndModeWhenNoticesAreAppended) {
  tools::Board b = board_of_users({"JONES", "SMITH"});
  b.files = {held("OLD.ZIP", "JONES", day(-5), {"SMITH"})};
  // Built here and not by run(), because the message file has to be prepared between building and
  // running.
  ASSERT_TRUE(build_board(dir_.path(), b));
  const std::string message = dir_.file("VMESSAGE.1");
  ASSERT_TRUE(write_file(message, "older line\r\n"));
  // Set with chmod because the mode of a newly created file depends on the umask.
  ASSERT_EQ(::chmod(message.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(message.c_str(), &before), 0);
  const uid_t owner = ::geteuid() == 0 ? 65534 : before.st_uid;  // nobody, where allowed
  const gid_t group = ::geteuid() == 0 ? 65534 : before.st_gid;
  // Without root the file is given its own owner and group again, which its owner may do, so the
  // test also works for an ordinary user.
  ASSERT_EQ(::chown(message.c_str(), owner, group), 0);
  RunResult r = run_vlresync(dir_.path(), {"1"}, board_env(dir_.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat after {};
  ASSERT_EQ(::stat(message.c_str(), &after), 0);
  // The mask drops the file type bits that stat returns along with the mode.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, owner);
  EXPECT_EQ(after.st_gid, group);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not one made anew
  const std::string lines = read_file(message);
  // Raw bytes again: fields are separated by a backspace character, and the first notice starts
  // directly behind the older line's end.
  EXPECT_EQ(lines.rfind("older line\r\n6\bSMITH\bJONES\b", 0), 0u) << lines;
  EXPECT_NE(lines.find("\r\n7\bJONES\bSMITH\b"), std::string::npos) << lines;
}

// File names come from the database; one that is not a plain file name
// must not reach outside the held-files directory.
TEST_F(BoardRun, FileNamesWithPathsOrDrivesNeverDeleteOutsideTheHeldDirectory) {
  TempDir elsewhere;
  ASSERT_TRUE(write_file(elsewhere.file("VICTIM"), "keep me"));
  ASSERT_TRUE(write_file(dir_.file("VICTIM"), "keep me"));
  ASSERT_TRUE(write_file(dir_.file("OLD"), "keep me"));
  tools::Board b = board_of_users({"JONES", "SMITH"});
  // One name for each way out: up a level, relative to a drive, and absolute on a drive. Only
  // ..\VICTIM has not expired, so it also goes through the check for missing files.
  b.files = {held("..\\VICTIM", "JONES", day(5), {"SMITH"}), held("..\\OLD", "JONES", day(-1), {}),
             held("C:VICTIM", "JONES", day(-1), {}), held("C:\\VICTIM", "JONES", day(-1), {})};
  // Keeps the builder from creating these names itself.
  for (tools::BoardFile& f : b.files) f.on_disk = false;
  RunResult r = run(b, {{"VLRESYNC_DRIVE_C", elsewhere.path()}}, {"--held-dir-empty", "1"});
  EXPECT_EQ(r.status, 0);
  // ..\VICTIM counts as missing although a file lies at that path: the name is not followed even
  // to see whether the file exists. The lines come in name order, ..\OLD before ..\VICTIM.
  EXPECT_EQ(passes(r), expected({}, {}, {},
                                {"File ..\\OLD deleted due to expiration date.",
                                 "File ..\\VICTIM deleted due to not found on disk.",
                                 "   Recipient SMITH will not receive the file.",
                                 "File C:VICTIM deleted due to expiration date.",
                                 "File C:\\VICTIM deleted due to expiration date."}));
  EXPECT_EQ(notices(), (std::vector<Notice>{notice("9", "SMITH", "JONES", "..\\VICTIM"),
                                            notice("10", "JONES", "SMITH", "..\\VICTIM")}));
  EXPECT_EQ(file_names(), Strings{});
  // The contents are compared, so a file deleted or overwritten would both show.
  EXPECT_EQ(read_file(dir_.file("VICTIM")), "keep me");
  EXPECT_EQ(read_file(dir_.file("OLD")), "keep me");
  EXPECT_EQ(read_file(elsewhere.file("VICTIM")), "keep me");
  expect_sound();
}

// The sample board: a freshen that adds and changes users, a line of every
// kind, and a second run that finds everything in order.
TEST(SampleBoard, RunsWithEveryKindOfLineAndASecondRunFindsNothingToDo) {
  TempDir dir;
  const std::string board = dir.file("board");
  RunResult made = run_program(VLCDB_BIN, dir.path(), {"sample", "board"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("export VLRESYNC_DRIVE_B=" + board + "\n"), std::string::npos)
      << made.out;
  RunResult again = run_program(VLCDB_BIN, dir.path(), {"sample", "board"});
  EXPECT_EQ(again.status, 1);  // an existing board is left alone
  EXPECT_NE(again.err.find("already holds a database"), std::string::npos);

  const EnvVars env = board_env(board);
  RunResult first = run_vlresync(board, {"1"}, env);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  // Only fragments, without the names, so that the sample's users and files can change without
  // breaking this test.
  for (const char* line :
       {"Freshening Users Database; please wait...\n", "\nDone. Total Users Updated: 4\n",
        " removed as Host of Group ", " removed as Member of Group ",
        " removed as Recipient of File ", " deleted due to expiration date.\n",
        " deleted due to not found on disk.\n", " deleted due to no more recipients.\n",
        "   Recipient "})
    EXPECT_NE(first.out.find(line), std::string::npos) << line << "\n" << first.out;
  std::vector<Notice> notices = parse_notices(read_file(board + "/VMESSAGE.1"));
  Strings codes;
  for (const Notice& n : notices) codes.push_back(n.code);
  // The order shows the passes: the 8s come from the recipients pass, then the sweep adds 9 and 10
  // for the missing file and a 6 and 7 for each recipient of expired files.
  EXPECT_EQ(codes, (Strings{"8", "8", "9", "10", "6", "7", "6", "7"}));
  EXPECT_EQ(check_board(board).status, 0);

  RunResult second = run_vlresync(board, {"1"}, env);
  EXPECT_EQ(second.status, 0);
  const std::size_t at = second.out.find(kNoUpdate);
  ASSERT_NE(at, std::string::npos) << second.out;
  // The first run left nothing to do, so only bare headings follow, and the message file below
  // gains no notice.
  EXPECT_EQ(second.out.substr(at + std::string(kNoUpdate).size()),
            std::string(kHeadings[0]) + kHeadings[1] + kHeadings[2] + kHeadings[3]);
  EXPECT_EQ(parse_notices(read_file(board + "/VMESSAGE.1")).size(), notices.size());
}

}  // namespace
