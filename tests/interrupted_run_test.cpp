// A whole run interrupted at every file call, by a power loss (every write
// not synced is lost) or by the process being killed there (what it wrote
// stays), then the next night's run: the database is sound, no held file
// is gone whose record survived, none is left whose record is gone, and
// the two runs together remove exactly what one uninterrupted run removes,
// and leave the node's message file exactly as that run leaves it: every
// notice of a removal once, none of a removal undone.
// One board takes the freshen path (it adds a user who is the only
// recipient of a held file: a users table that loses that user loses the
// file too) and removes hosts, members, recipients and files; the other
// takes the rebuild path.  The boards are copied with their files' times,
// which decide the path.
// Each case takes every kShares-th cut point (the reference run made anew
// in each, which is one run against hundreds), so that the cases of one
// board run side by side and together try every call of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "app/control_schema.h"
#include "platform/dos.h"
#include "tests/doubles/fault_env.h"
#include "tests/doubles/power_loss_env.h"
#include "tests/support/app_files.h"
#include "tests/support/board_builder.h"
#include "tests/support/night_run.h"
#include "tests/support/temp_dir.h"
#include "tools/commands.h"
#include "tools/sample_board.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FileRow;
using testing_support::GroupRow;
using testing_support::removal_board;
using testing_support::run_night;
using testing_support::TempDir;

// The cases of one board and test, each taking every kShares-th cut point.
constexpr long kShares = 6;

// What a run leaves that matters: the tables' rows and the held files.
struct BoardState {
  std::vector<FileRow> files;
  std::vector<GroupRow> groups;
  std::vector<std::string> members, recipients, users;
  std::vector<std::string> on_disk;
  bool operator==(const BoardState&) const = default;
};

BoardState state_of(const std::string& dir) {
  BoardState s;
  {
    const testing_support::ReadingDb db(dir);
    s.files = db.files();
    s.groups = db.groups();
    s.members = db.key("C2_GROUPS", "Member", 31);
    s.recipients = db.key("B2_FILES", "Dnloader", 31);
    s.users = db.key("A_USERS", "Name", 31);
  }
  for (const auto& e : fs::directory_iterator(dir + "/HELD"))
    s.on_disk.push_back(e.path().filename().string());
  std::sort(s.on_disk.begin(), s.on_disk.end());
  return s;
}

// The node's message file ("" when there is none).
std::string messages_of(const std::string& dir) {
  std::ifstream f(dir + "/VMESSAGE.1", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The status of vlcdb check on the board (0: sound), its passes run in
// this process rather than by the tool's binary (hundreds of times a case);
// its report goes into the test's output when it finds anything.
int check_status(const std::string& dir) {
  int status = -1;
  const testing_support::Console console = testing_support::capture_console(
      [&] { status = tools::check_database(dir, schema::kDictionaryName, "check"); });
  EXPECT_EQ(status, 0) << console.out << console.err;
  return status;
}

// The uninterrupted run added NEWBIE and kept the held file for NEWBIE.
void expect_newbie_kept(const BoardState& s) {
  EXPECT_TRUE(std::any_of(s.users.begin(), s.users.end(),
                          [](const std::string& u) { return u.rfind("NEWBIE", 0) == 0; }));
  EXPECT_NE(std::find(s.on_disk.begin(), s.on_disk.end(), "FORNEW.ZIP"), s.on_disk.end());
}

// The board built once (without its users table when it is to take the
// rebuild path), and a fresh copy of it for each run; drive B: is the copy.
class Boards {
 public:
  explicit Boards(bool rebuild) : original_(root_.file("original")) {
    EXPECT_TRUE(testing_support::build_board(original_, removal_board()));
    if (rebuild) fs::remove(original_ + "/VL010000.DAT");
    ::setenv("VLRESYNC_DRIVE_B", root_.file("work").c_str(), 1);
  }
  ~Boards() { ::unsetenv("VLRESYNC_DRIVE_B"); }
  const std::string& original() const { return original_; }
  std::string fresh() const {
    fs::remove_all(root_.file("work"));
    std::string error;
    EXPECT_TRUE(tools::copy_board(original_, root_.file("work"), error)) << error;
    return root_.file("work");
  }

 private:
  TempDir root_;
  std::string original_;
};

// The board (the rebuild path or the freshen path) and the share of the
// cut points a case takes: those n with n % kShares == share.
struct Share {
  bool rebuild;
  long share;
};

std::string share_name(const Share& s) {
  return std::string(s.rebuild ? "Rebuild" : "Freshen") + std::to_string(s.share);
}

void PrintTo(const Share& s, std::ostream* os) { *os << share_name(s); }

std::vector<Share> every_share() {
  std::vector<Share> shares;
  for (const bool rebuild : {false, true})
    for (long share = 0; share < kShares; ++share) shares.push_back({rebuild, share});
  return shares;
}

class InterruptedRun : public ::testing::TestWithParam<Share> {
 protected:
  bool mine(long n) const { return n % kShares == GetParam().share; }
};

TEST_P(InterruptedRun, TheNextNightFinishesExactlyWhatOneRunDoes) {
  const Boards boards(GetParam().rebuild);
  auto fresh = [&] { return boards.fresh(); };

  // One uninterrupted run, counted.
  std::string dir = fresh();
  doubles::PowerLossEnv count;
  ASSERT_EQ(run_night(dir, count), 0);
  const long calls = count.calls();
  const BoardState expected = state_of(dir);
  ASSERT_LT(expected.on_disk.size(), state_of(boards.original()).on_disk.size())
      << "nothing removed";
  expect_newbie_kept(expected);
  // The notices' times are those of the faked clock, which stands still:
  // the two nights together must write the very same bytes.
  const std::string expected_messages = messages_of(dir);
  ASSERT_NE(expected_messages.find("\r\n"), std::string::npos) << "no notice sent";

  // Power lost with grown lengths too (a file keeps the length it grew to,
  // without the data): over the last calls of the run, its final commit and
  // the delivery of its notices, where the message file grows.
  enum class Cut { Power, Killed, PowerGrown };
  constexpr long kFinalCalls = 60;
  for (const Cut how : {Cut::Power, Cut::Killed, Cut::PowerGrown}) {
    const bool power_loss = how != Cut::Killed;
    const long first = how == Cut::PowerGrown ? std::max(1L, calls - kFinalCalls) : 1;
    for (long n = first; n <= calls; ++n) {
      if (!mine(n)) continue;
      SCOPED_TRACE(std::string(how == Cut::Killed  ? "killed"
                               : how == Cut::Power ? "power lost"
                                                   : "power lost, grown lengths kept") +
                   " at file call " + std::to_string(n) + " of " + std::to_string(calls));
      dir = fresh();
      {
        doubles::PowerLossEnv cut;
        if (how == Cut::PowerGrown) cut.keep_grown_lengths();
        cut.cut_at(n);
        run_night(dir, cut);
        if (power_loss) cut.restore();  // killed: what was written stays
      }
      const int next = run_night(dir, dos::current_env());
      ASSERT_EQ(next, 0);
      check_status(dir);
      const BoardState after = state_of(dir);
      EXPECT_EQ(after.files, expected.files);
      EXPECT_EQ(after.groups, expected.groups);
      EXPECT_EQ(after.members, expected.members);
      EXPECT_EQ(after.recipients, expected.recipients);
      EXPECT_EQ(after.users, expected.users);
      EXPECT_EQ(after.on_disk, expected.on_disk);
      EXPECT_EQ(messages_of(dir), expected_messages);
      if (HasFailure()) return;
    }
  }
}

// Every file call of the run failing in turn (an I/O error, and a full
// disk for the writes): the run never ends with 0 on a database that is not
// sound, the tables afterwards are those from before the run or those of a
// completed run (the users table may be updated alone), and the next
// night's run finishes the work.
TEST_P(InterruptedRun, AFailingFileCallNeverLeavesHalfAStep) {
  const Boards boards(GetParam().rebuild);
  auto fresh = [&] { return boards.fresh(); };
  const BoardState before = state_of(fresh());

  std::string dir = fresh();
  doubles::FaultEnv count;
  ASSERT_EQ(run_night(dir, count), 0);
  const BoardState expected = state_of(dir);
  expect_newbie_kept(expected);
  const std::string expected_messages = messages_of(dir);

  using doubles::Op;
  struct Fault {
    Op op;
    int err;
  };
  const Fault faults[] = {{Op::Open, EIO},  {Op::Create, EIO},   {Op::Read, EIO},
                          {Op::Write, EIO}, {Op::Write, ENOSPC}, {Op::Seek, EIO},
                          {Op::Sync, EIO},  {Op::Delete, EIO},   {Op::SyncDir, EIO}};
  long tried = 0;  // the cut points of the faults before, for the share
  for (const Fault& f : faults) {
    for (long n = 1; n <= count.calls(f.op); ++n) {
      if (!mine(++tried)) continue;
      SCOPED_TRACE(std::string(doubles::op_name(f.op)) + " " + std::to_string(n) + " of " +
                   std::to_string(count.calls(f.op)) + " fails with errno " +
                   std::to_string(f.err));
      dir = fresh();
      doubles::FaultEnv failing;
      failing.arm_errno(f.op, n, f.err);
      const int status = run_night(dir, failing);
      const BoardState after = state_of(dir);
      if (status == 0) check_status(dir);
      // A held file that cannot be deleted stays on disk while its record
      // goes: the one case where a held file outlives its record.
      const bool undeletable = f.op == Op::Delete;
      const bool passes_before = after.files == before.files && after.groups == before.groups &&
                                 after.members == before.members &&
                                 after.recipients == before.recipients &&
                                 after.on_disk == before.on_disk;
      const bool passes_done = after.files == expected.files && after.groups == expected.groups &&
                               after.members == expected.members &&
                               after.recipients == expected.recipients &&
                               (undeletable || after.on_disk == expected.on_disk);
      EXPECT_TRUE(passes_before || passes_done) << "status " << status;
      EXPECT_TRUE(after.users == before.users || after.users == expected.users)
          << "status " << status;
      ASSERT_EQ(run_night(dir, dos::current_env()), 0);
      BoardState next = state_of(dir);
      if (undeletable) next.on_disk = expected.on_disk;
      EXPECT_EQ(next, expected);
      // Notices that could not be written are reported (16) and wait in
      // the board: after the next night each is in the message file once,
      // in order, whole.
      EXPECT_EQ(messages_of(dir), expected_messages) << "status " << status;
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, InterruptedRun, ::testing::ValuesIn(every_share()),
                         [](const auto& case_info) { return share_name(case_info.param); });

}  // namespace
