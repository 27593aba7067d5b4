// The three validation passes on whole boards, run in this process: group
// hosts, group members and file recipients, with their console lines, the
// notices of the recipient pass, the database afterwards, and the end of a
// pass whose removal the engine refuses.
#include "app/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/schema.h"
#include "engine/db.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "tests/doubles/fault_seam.h"
#include "tests/doubles/power_loss_env.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testing_support;
using Strings = std::vector<std::string>;

class ValidationPass : public ::testing::Test {
 protected:
  // A fault that a test leaves armed must not reach the file calls of the next one.
  void TearDown() override { dos::fault::reset(); }

  // Builds the board, runs fn with the database open and returns what it
  // printed; the database is closed again afterwards.
  Console run(const tools::Board& board, const std::function<void()>& fn) {
    // If the board cannot be built or opened, the result is an empty Console. The callers compare
    // the output with text that has at least a heading, so they fail there.
    if (!build_board(dir_.path(), board)) return {};
    OpenBoard open(dir_.path());
    if (!open.is_open()) return {};
    // The board is still open while fn runs and closes when this function returns. Tests read the
    // results only after that, through helpers that are given the directory.
    return capture_console(fn);
  }

  // The same on a board of its own, the passes run over env (a fresh board
  // each time, for the tests that cut a run at each of its calls in turn).
  static Console run_over(const tools::Board& board, dos::Env& env,
                          const std::function<void()>& fn) {
    TempDir dir;
    if (!build_board(dir.path(), board)) return {};
    OpenBoard open(dir.path());
    if (!open.is_open()) return {};
    return capture_console([&] {
      dos::ScopedEnv use(env);
      fn();
    });
  }

  std::string messages() const { return read_file(dir_.file("VMESSAGE.1")); }
  // Lists the key across the whole table, so it also shows member records that belong to no group
  // and that read_groups would not reveal.
  Strings members() const { return read_key(dir_.path(), app::C2_GROUPS, "Member", 31); }
  Strings recipients() const { return read_key(dir_.path(), app::B2_FILES, "Dnloader", 31); }

  TempDir dir_;
};

// Each heading is printed before any record is looked at, and the three passes can follow one
// another on one open database.
TEST_F(ValidationPass, EmptyTablesPrintTheHeadingsOnly) {
  Console c = run(board_of_users({"SMITH"}), [] {
    app::validate_group_hosts();
    app::validate_group_members();
    app::validate_file_recipients();
  });
  EXPECT_EQ(c.out,
            "Validating Group Hosts\nValidating Group Members\nValidating File Recipients\n");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(messages(), "");
}

TEST_F(ValidationPass, HostsThatAreNoUsersAreEmptiedAndTheGroupsStay) {
  tools::Board b = board_of_users({"SMITH", "ADAMS"});
  // Both names fill their 31-byte fields completely, so printing and comparing must stop at the
  // field's length rather than at a terminator.
  const std::string full_host(31, 'X'), full_group(31, 'N');  // no NUL in either
  // An empty host means that the group has none, and it is skipped. Three spaces are not empty and
  // match no user, so they are removed, and the line printed begins with those spaces. "smith"
  // matches SMITH and stays as it is written.
  b.groups = {{"LOWER", "smith", {"ADAMS"}},
              {"G2", "GONE", {"SMITH", "ADAMS"}},
              {"G3", "GONE", {}},
              {"G4", "GONE", {}},
              {"NOHOST", "", {}},
              {"BLANKS", "   ", {}},
              {"KEPT", "ADAMS", {}},
              {full_group, full_host, {}}};
  Console c = run(b, [] { app::validate_group_hosts(); });
  // The lines come in host order: the spaces, then GONE, then the X name. The three groups of GONE
  // are each reported, so emptying one host does not make the scan lose its place among equal
  // keys.
  EXPECT_EQ(c.out,
            "Validating Group Hosts\n"
            "    removed as Host of Group BLANKS\n"
            "GONE removed as Host of Group G2\n"
            "GONE removed as Host of Group G3\n"
            "GONE removed as Host of Group G4\n" +
                full_host + " removed as Host of Group " + full_group + "\n");
  EXPECT_EQ(c.err, "");

  std::vector<GroupRow> groups = read_groups(dir_.path());
  // The rows stand in host order. NOHOST was empty from the start, the emptied groups follow in
  // the order of their removal, and then come ADAMS and smith. G2 keeps its members.
  std::vector<GroupRow> expected = {{"NOHOST", "", {}},
                                    {"BLANKS", "", {}},
                                    {"G2", "", {"SMITH", "ADAMS"}},
                                    {"G3", "", {}},
                                    {"G4", "", {}},
                                    {full_group, "", {}},
                                    {"KEPT", "ADAMS", {}},
                                    {"LOWER", "smith", {"ADAMS"}}};
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(check_board(dir_.path()).status, 0);
}

// Every file call failing from the nth of the host pass on (the power
// lost there), for each n: a removal that the engine refuses ends the pass
// with its line, where the scan would otherwise meet the same host again
// and again.
TEST_F(ValidationPass, AHostRemovalThatFailsEndsThePass) {
  tools::Board b = board_of_users({"SMITH"});
  b.groups = {{"G1", "GONE", {}}, {"G2", "SMITH", {}}, {"G3", "LOST", {}}};
  auto pass_over = [&](doubles::PowerLossEnv& env) {
    return run_over(b, env, [] { app::validate_group_hosts(); });
  };
  doubles::PowerLossEnv count;
  ASSERT_EQ(pass_over(count).out,
            "Validating Group Hosts\n"
            "GONE removed as Host of Group G1\n"
            "LOST removed as Host of Group G3\n");
  ASSERT_GT(count.calls(), 0);
  int ended = 0;
  for (long n = 1; n <= count.calls(); ++n) {
    doubles::PowerLossEnv cut;
    cut.cut_at(n);
    const std::string out = pass_over(cut).out;
    const std::size_t at = out.find("Database error -1 while removing ");
    if (at == std::string::npos) continue;
    ++ended;
    EXPECT_EQ(out.substr(at), "Database error -1 while removing " +
                                  std::string(out.find("LOST") < at ? "LOST" : "GONE") +
                                  "; ending this pass.\n")
        << "cut at " << n;
  }
  EXPECT_GT(ended, 0);
}

TEST_F(ValidationPass, OrphanedMembersGoSilentlyAndNonUsersLeaveInMemberOrder) {
  tools::Board b = board_of_users({"BAKER", "CARTER"});
  b.groups = {{"G1", "BAKER", {"ZETA", "BAKER", "ADAMS", "carter"}}};
  // BAKER is a user, but this record belongs to no group and goes all the same. One BAKER is left
  // afterwards, the member of G1.
  b.orphan_members = {"NOBODY", "BAKER"};
  Console c = run(b, [] { app::validate_group_members(); });
  // ADAMS comes before ZETA although the group was given ZETA first, because the scan follows the
  // Member key.
  EXPECT_EQ(c.out,
            "Validating Group Members\n"
            "ADAMS removed as Member of Group G1\n"
            "ZETA removed as Member of Group G1\n");
  EXPECT_EQ(read_groups(dir_.path()),
            (std::vector<GroupRow>{{"G1", "BAKER", {"BAKER", "carter"}}}));
  EXPECT_EQ(members(), (Strings{"BAKER", "carter"}));
  EXPECT_EQ(messages(), "");  // members get no notice
  EXPECT_EQ(check_board(dir_.path()).status, 0);
}

TEST_F(ValidationPass, FormerUserInTwoGroupsLeavesBothWithOneLineEach) {
  tools::Board b = board_of_users({"SMITH"});
  b.groups = {{"FIRST", "SMITH", {"JONES", "SMITH"}}, {"SECOND", "", {"JONES"}}};
  Console c = run(b, [] { app::validate_group_members(); });
  EXPECT_EQ(c.out,
            "Validating Group Members\n"
            "JONES removed as Member of Group FIRST\n"
            "JONES removed as Member of Group SECOND\n");
  // SECOND stays although its last member is gone. It is listed first because its host is empty.
  EXPECT_EQ(read_groups(dir_.path()),
            (std::vector<GroupRow>{{"SECOND", "", {}}, {"FIRST", "SMITH", {"SMITH"}}}));
}

TEST_F(ValidationPass, RecipientNoLongerAUserIsRemovedWithANoticeToTheSender) {
  tools::Board b = board_of_users({"JONES", "SMITH"});
  b.files = {held("REPORT.ZIP", "JONES", day(10), {"SMITH", "GONE"}, "Q1 figures"),
             held("ONLY.ZIP", "SMITH", day(10), {"ALSOGONE"}, "t1", "t2")};
  // Records without a file are removed with no line and no notice, even for SMITH, who is a user.
  // The SMITH left at the end is the recipient of REPORT.ZIP.
  b.orphan_recipients = {"STRAY", "SMITH"};
  Console c = run(b, [] { app::validate_file_recipients(); });
  EXPECT_EQ(c.out,
            "Validating File Recipients\n"
            "ALSOGONE removed as Recipient of File ONLY.ZIP\n"
            "GONE removed as Recipient of File REPORT.ZIP\n");
  EXPECT_EQ(c.err, "");

  std::vector<Notice> notices = parse_notices(messages());
  // Fatal, because both notices are indexed below.
  ASSERT_EQ(notices.size(), 2u) << messages();
  const std::string date = notice_date_today();
  // The notice goes to the sender, SMITH, and names the recipient removed. The time is copied from
  // the notice itself, since the minute of the run cannot be known beforehand; only its length of
  // five is checked.
  EXPECT_EQ(notices[0],
            (Notice{"8", "SMITH", "ALSOGONE", date, notices[0].time, "ONLY.ZIP", "t1", "t2"}));
  EXPECT_EQ(notices[1],
            (Notice{"8", "JONES", "GONE", date, notices[1].time, "REPORT.ZIP", "Q1 figures", ""}));
  for (const Notice& n : notices) EXPECT_EQ(n.time.size(), 5u);

  // The files stay, the one without a recipient too (the sweep takes it).
  std::vector<FileRow> files = read_files(dir_.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "ONLY.ZIP");
  EXPECT_EQ(files[0].recipients, Strings{});
  EXPECT_EQ(files[1].name, "REPORT.ZIP");
  EXPECT_EQ(files[1].recipients, Strings{"SMITH"});
  EXPECT_EQ(recipients(), Strings{"SMITH"});
  EXPECT_EQ(check_board(dir_.path()).status, 0);
}

// A file or group that cannot be read when its former user is told ends
// the pass there: no line names another's file or group (the record
// buffer's last one) for it.  The power goes at every call of the passes in
// turn, and every call after it fails.
TEST_F(ValidationPass, AnOwnerThatCannotBeReadEndsThePassWithoutAnotherOwnersName) {
  tools::Board b = board_of_users({"JONES", "SMITH"});
  // Files and groups enough before them that theirs lie in a block of the
  // data file that nothing has read before the owner's fetch.
  for (int i = 0; i < 80; ++i) {
    b.files.push_back(held("F" + std::to_string(i) + ".ZIP", "JONES", day(10), {"SMITH"}, "f"));
    b.groups.push_back({"G" + std::to_string(i), "SMITH", {"SMITH"}});
  }
  b.files.push_back(held("REPORT.ZIP", "JONES", day(10), {"SMITH", "GONE"}, "Q1 figures"));
  b.files.push_back(held("ONLY.ZIP", "SMITH", day(10), {"ALSOGONE"}, "t1", "t2"));
  b.groups.push_back({"FIRST", "SMITH", {"LEFT", "SMITH"}});
  b.groups.push_back({"SECOND", "SMITH", {"QUIT"}});
  const std::map<std::string, std::string> owner_of = {
      {"ALSOGONE", "ONLY.ZIP"}, {"GONE", "REPORT.ZIP"}, {"LEFT", "FIRST"}, {"QUIT", "SECOND"}};
  auto passes_over = [&](doubles::PowerLossEnv& env) {
    return run_over(b, env, [] {
      app::validate_group_members();
      app::validate_file_recipients();
    });
  };
  doubles::PowerLossEnv count;
  ASSERT_EQ(passes_over(count).out,
            "Validating Group Members\n"
            "LEFT removed as Member of Group FIRST\n"
            "QUIT removed as Member of Group SECOND\n"
            "Validating File Recipients\n"
            "ALSOGONE removed as Recipient of File ONLY.ZIP\n"
            "GONE removed as Recipient of File REPORT.ZIP\n");
  ASSERT_GT(count.calls(), 0);
  const std::regex told("(\\S+) removed as (Member of Group|Recipient of File) (\\S*)");
  int ended = 0;
  for (long n = 1; n <= count.calls(); ++n) {
    doubles::PowerLossEnv cut;
    cut.cut_at(n);
    const std::string out = passes_over(cut).out;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), told); it != std::sregex_iterator();
         ++it) {
      const auto owner = owner_of.find((*it)[1].str());
      ASSERT_NE(owner, owner_of.end()) << out;
      EXPECT_EQ((*it)[3].str(), owner->second) << "cut at " << n << ":\n" << out;
    }
    if (out.find(" while reading the group of ") != std::string::npos ||
        out.find(" while reading the file of ") != std::string::npos)
      ++ended;
  }
  EXPECT_GT(ended, 0);
}

// Names are compared without regard to case but not rewritten: the stored spellings come back
// unchanged after all three passes.
TEST_F(ValidationPass, MixedCaseNamesAreUsers) {
  tools::Board b = board_of_users({"SMITH"});
  b.groups = {{"G", "Smith", {"sMiTh"}}};
  b.files = {held("A.ZIP", "SMITH", day(1), {"smith"})};
  Console c = run(b, [] {
    app::validate_group_hosts();
    app::validate_group_members();
    app::validate_file_recipients();
  });
  EXPECT_EQ(c.out,
            "Validating Group Hosts\nValidating Group Members\nValidating File Recipients\n");
  EXPECT_EQ(read_groups(dir_.path()), (std::vector<GroupRow>{{"G", "Smith", {"sMiTh"}}}));
  EXPECT_EQ(recipients(), Strings{"smith"});
}

// A pass's removals are held until the commit: a commit that fails at its
// first write (the journal's) rolls them all back.  The pass itself runs as
// it does without the fault.
TEST_F(ValidationPass, AFailedCommitRollsThePassBack) {
  struct Case {
    const char* what;
    std::function<void(tools::Board&)> board;
    void (*pass)();
  };
  const Case cases[] = {
      {"orphaned and non-user members",
       [](tools::Board& b) {
         b.orphan_members = {"NOBODY"};
         b.groups = {{"G1", "", {"ZETA", "ZZTOP", "SMITH"}}};
       },
       app::validate_group_members},
      {"orphaned and non-user recipients",
       [](tools::Board& b) {
         b.orphan_recipients = {"NOBODY"};
         b.files = {held("A.ZIP", "SMITH", day(1), {"ZETA", "ZZTOP", "SMITH"})};
       },
       app::validate_file_recipients},
  };
  for (const Case& c : cases) {
    std::string fault_free;
    // The run without the fault must come first, because its output is what the failing run is
    // compared with.
    for (bool fail : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fail ? ", commit fails" : ""));
      TempDir dir;
      tools::Board b = board_of_users({"SMITH"});
      c.board(b);
      ASSERT_TRUE(build_board(dir.path(), b));
      const Strings members_before = read_key(dir.path(), app::C2_GROUPS, "Member", 31);
      const Strings recipients_before = read_key(dir.path(), app::B2_FILES, "Dnloader", 31);
      const Console console = run_and_close(dir.path(), c.pass, fail);
      if (!fail) {
        fault_free = console.out;
        // Each case changes only one of the two tables, so the sum is compared. In the first case
        // it drops from 4 to 1: NOBODY, ZETA and ZZTOP go and SMITH stays. Without this, the
        // rollback check could pass on a pass that had removed nothing.
        EXPECT_NE(read_key(dir.path(), app::C2_GROUPS, "Member", 31).size() +
                      read_key(dir.path(), app::B2_FILES, "Dnloader", 31).size(),
                  members_before.size() + recipients_before.size());
        continue;
      }
      // The removals are announced before the commit, so the text is the same even though none of
      // them lasts.
      EXPECT_EQ(console.out, fault_free);
      EXPECT_EQ(read_key(dir.path(), app::C2_GROUPS, "Member", 31), members_before);
      EXPECT_EQ(read_key(dir.path(), app::B2_FILES, "Dnloader", 31), recipients_before);
      EXPECT_EQ(check_board(dir.path()).status, 0);
    }
  }
}

}  // namespace
