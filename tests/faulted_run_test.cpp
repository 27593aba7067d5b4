// Every kind of file call failing in turn through a whole night's run (an
// I/O error, a full disk), then the next night's run: the board's files
// afterwards, byte for byte, are those of a legitimate history.  The run
// either had no effect, or stopped at one of its commit points, or
// completed, and the next night went on from there; so the two nights end
// where a night run on one of those states ends.  Those states are taken
// from an uninterrupted run at each of its commit points (each time its
// journal goes), and each one's next night is run once.
//
// A night that cannot reach the held-files directory is a history of its
// own (no held file counts as missing, the next night finds them): a fault
// that makes the directory unreachable or its listing fail may end there.
//
// A faulted night that ends with 0 must have done the whole night: the
// files it leaves are those of the uninterrupted night.  A failure that
// stops any part of it (a step undone, a held file left pending, a journal
// left after its commit) must show in the status.
//
// Every point of a kind is tried, and every point that ends elsewhere is
// listed (the first few) with how many there were.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "tests/doubles/fault_env.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/night_run.h"
#include "tests/support/temp_dir.h"
#include "tools/sample_board.h"

namespace {

namespace fs = std::filesystem;
using doubles::Op;
using testing_support::run_night;
using testing_support::TempDir;

// Every file under the board's directory (the run lock aside, which only
// ever exists): its path below the directory and its bytes.
using Files = std::map<std::string, std::string>;

Files files_of(const std::string& dir) {
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (name == "VL01CDB.LCK") continue;
    files[name] = e.is_regular_file() ? testing_support::read_file(e.path().string()) : "(dir)";
  }
  return files;
}

// What two boards' files differ in, for a failure's message.
std::string difference(const Files& got, const Files& want) {
  std::string text;
  std::set<std::string> names;
  for (const auto& [n, b] : got) names.insert(n);
  for (const auto& [n, b] : want) names.insert(n);
  for (const std::string& n : names) {
    const auto g = got.find(n), w = want.find(n);
    if (g == got.end())
      text += " missing " + n + ";";
    else if (w == want.end())
      text += " extra " + n + ";";
    else if (g->second != w->second)
      text += " differs " + n + ";";
  }
  return text;
}

// The night of removal_board, with enough users joining that the users
// table grows past its last block: a rollback then cuts it.  With
// `extra_held`, as many more held files expired, each with a recipient:
// a night that deletes many held files (and sends many notices).
tools::Board night_board(int extra_held) {
  tools::Board b = testing_support::removal_board();
  for (int i = 0; i < 40; ++i)
    b.users.push_back(testing_support::user_joined_today("JOINER" + std::to_string(i)));
  for (int i = 0; i < extra_held; ++i)
    b.files.push_back(testing_support::held("OLD" + std::to_string(i) + ".ZIP", "ADAMS",
                                            testing_support::day(-2), {"SMITH", "JONES"}));
  return b;
}

// The states of a board kept in directories of their own; the work
// directory (drive B:) is where every night runs.
class Boards {
 public:
  explicit Boards(int extra_held) : original_(root_.file("original")), work_(root_.file("work")) {
    EXPECT_TRUE(testing_support::build_board(original_, night_board(extra_held)));
    ::setenv("VLRESYNC_DRIVE_B", work_.c_str(), 1);
  }
  ~Boards() { ::unsetenv("VLRESYNC_DRIVE_B"); }
  const std::string& original() const { return original_; }
  const std::string& work() const { return work_; }
  // The work directory made a copy of `from` (with the files' times).
  const std::string& fresh(const std::string& from) const {
    fs::remove_all(work_);
    std::string error;
    EXPECT_TRUE(tools::copy_board(from, work_, error)) << error;
    return work_;
  }
  // A new directory holding a copy of the work directory as it is now.
  std::string keep() {
    const std::string to = root_.file("state" + std::to_string(kept_++));
    std::string error;
    EXPECT_TRUE(tools::copy_board(work_, to, error)) << error;
    return to;
  }

 private:
  TempDir root_;
  std::string original_;
  std::string work_;
  int kept_ = 0;
};

// An environment over the real one that keeps a copy of the board each
// time a commit point has passed: when the journal has gone.
class CommitPoints : public dos::EnvWrapper {
 public:
  CommitPoints(dos::Env& target, Boards& boards) : EnvWrapper(target), boards_(boards) {}
  int delete_file(const char* p) override {
    const int rc = EnvWrapper::delete_file(p);
    const std::size_t n = std::strlen(p);
    if (rc == 0 && n >= 8 && std::strcmp(p + n - 8, "JRNL.JNL") == 0)
      states.push_back(boards_.keep());
    return rc;
  }
  std::vector<std::string> states;

 private:
  Boards& boards_;
};

// An environment in which the held-files directory cannot be reached.
class NoHeldDirectory : public dos::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  bool directory_reachable(const char* p, std::string& host) override {
    dos::host_path(p, host);
    dos::set_last_error(dos::kErrPathNotFound);
    return false;
  }
};

// The boards that two nights may legitimately end with: the next night of
// each state, the completed night's next to last.
void find_histories(Boards& boards, std::vector<Files>& ends, Files& completed) {
  // The uninterrupted night, its commit points kept.
  boards.fresh(boards.original());
  std::vector<std::string> states = {boards.keep()};  // before the run
  {
    CommitPoints points(dos::current_env(), boards);
    ASSERT_EQ(run_night(boards.work(), points), 0);
    states.insert(states.end(), points.states.begin(), points.states.end());
    completed = files_of(boards.work());
  }
  ASSERT_GE(states.size(), 3u) << "the night has fewer commit points than its steps";
  // A night without the held-files directory, as the first of two.
  boards.fresh(boards.original());
  {
    NoHeldDirectory none(dos::current_env());
    EXPECT_EQ(run_night(boards.work(), none), 4);
  }
  states.push_back(boards.keep());
  for (const std::string& state : states) {
    boards.fresh(state);
    ASSERT_EQ(run_night(boards.work(), dos::current_env()), 0);
    ends.push_back(files_of(boards.work()));
  }
}

struct Fault {
  Op op;
  int err;
  int extra_held = 0;  // held files the night deletes beyond the board's own
  // The points a case tries: those whose number n has n % shares == share
  // (a kind with many calls is tried in a few cases side by side).
  int shares = 1;
  int share = 0;
};

// Every share of a kind's points, each a case of its own.
std::vector<Fault> in_shares(Fault f, int shares) {
  std::vector<Fault> all;
  for (int share = 0; share < shares; ++share) {
    f.shares = shares;
    f.share = share;
    all.push_back(f);
  }
  return all;
}

class FaultedRun : public ::testing::TestWithParam<Fault> {};

// The faulted night and the next one, from the original board: whether
// the board they leave is one of `ends` (what differs from the completed
// history in *why when not).  A night that could not write its notices
// says so (status 16) and does not send them again: the message file then
// holds only what reached it, and the other files are compared.
bool legitimate_end(Boards& boards, const std::vector<Files>& ends, const Files& completed,
                    doubles::FaultEnv& failing, std::string* why) {
  boards.fresh(boards.original());
  const int status = run_night(boards.work(), failing);
  if (status == 0 && files_of(boards.work()) != completed) {
    *why = "faulted night's status 0, but it did not complete:" +
           difference(files_of(boards.work()), completed);
    return false;
  }
  const int next = run_night(boards.work(), dos::current_env());
  Files end = files_of(boards.work());
  bool legitimate = false;
  for (Files e : ends) {
    if (status == 16) {
      e.erase("VMESSAGE.1");
      end.erase("VMESSAGE.1");
    }
    legitimate = legitimate || e == end;
  }
  if (legitimate && next == 0) return true;
  *why = "faulted night's status " + std::to_string(status) + ", the next night's " +
         std::to_string(next) +
         "; against the completed history:" + difference(end, ends[ends.size() - 2]);
  return false;
}

TEST_P(FaultedRun, TheNextNightEndsInALegitimateHistory) {
  Boards boards(GetParam().extra_held);
  std::vector<Files> ends;
  Files completed;
  find_histories(boards, ends, completed);
  if (HasFatalFailure()) return;
  const Fault f = GetParam();
  auto calls_of = [&](Op op, long first_sync) {
    doubles::FaultEnv count;
    if (first_sync > 0) count.arm(Op::Sync, first_sync, dos::kErrGeneralFailure);
    boards.fresh(boards.original());
    run_night(boards.work(), count);
    return count.calls(op);
  };
  // Kinds that only a rollback calls (a cut, a time given back) are failed
  // within the rollbacks that a failed sync brings: of the night's syncs
  // whose failure makes calls of the kind, the first and the last (the
  // users update's commit and the close's), and then each of the
  // rollback's calls of the kind in turn.
  std::vector<long> first_syncs = {0};
  if (calls_of(f.op, 0) == 0) {
    first_syncs.clear();
    const long syncs = calls_of(Op::Sync, 0);
    for (long s = 1; s <= syncs; ++s)
      if (calls_of(f.op, s) > 0) {
        if (first_syncs.size() == 2) first_syncs.pop_back();
        first_syncs.push_back(s);
      }
  }
  ASSERT_FALSE(first_syncs.empty()) << "no night makes a " << doubles::op_name(f.op) << " call";
  long points = 0;                // every point of the kind
  long tried = 0;                 // those of this case's share
  std::vector<std::string> lost;  // the points that end elsewhere, why
  for (const long s : first_syncs) {
    const long calls = calls_of(f.op, s);
    for (long n = 1; n <= calls; ++n) {
      if (++points % f.shares != f.share) continue;
      ++tried;
      doubles::FaultEnv failing;
      if (s > 0) failing.arm(Op::Sync, s, dos::kErrGeneralFailure);
      failing.arm_errno(f.op, n, f.err);
      std::string why;
      if (legitimate_end(boards, ends, completed, failing, &why)) continue;
      lost.push_back(std::string(doubles::op_name(f.op)) + " " + std::to_string(n) + " of " +
                     std::to_string(calls) + " fails with " + std::strerror(f.err) +
                     (s > 0 ? " after sync " + std::to_string(s) + " failed" : std::string()) +
                     ": " + why);
    }
  }
  RecordProperty("points", std::to_string(tried));
  RecordProperty("outside", std::to_string(lost.size()));
  std::string list;
  for (std::size_t i = 0; i < lost.size() && i < 8; ++i) list += "\n  " + lost[i];
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << tried
                            << " points end outside every legitimate history:" << list;
}

std::string fault_name(const ::testing::TestParamInfo<Fault>& info) {
  const int e = info.param.err;
  const char* what = e == ENOSPC   ? "NoSpace"
                     : e == EAGAIN ? "Busy"
                     : e == ENOLCK ? "NoLocks"
                                   : "IO";
  return std::string(doubles::op_name(info.param.op)) + what +
         (info.param.extra_held > 0 ? "ManyHeld" : "") +
         (info.param.shares > 1 ? "Share" + std::to_string(info.param.share) : "");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FaultedRun,
    ::testing::Values(Fault{Op::Find, EIO}, Fault{Op::Stat, EIO}, Fault{Op::Fstat, EIO},
                      Fault{Op::ReadDir, EIO}, Fault{Op::Open, EIO}, Fault{Op::Read, EIO},
                      Fault{Op::Seek, EIO}, Fault{Op::Create, EIO}, Fault{Op::Create, ENOSPC},
                      Fault{Op::Write, EIO}, Fault{Op::Write, ENOSPC}, Fault{Op::Sync, EIO},
                      Fault{Op::Sync, ENOSPC}, Fault{Op::SyncDir, EIO}, Fault{Op::Truncate, EIO},
                      Fault{Op::Delete, EIO}, Fault{Op::Lock, EIO}, Fault{Op::Lock, EAGAIN},
                      Fault{Op::Lock, ENOLCK}, Fault{Op::Time, EIO}),
    fault_name);

// A night that deletes many held files: the kinds that its deletions, their
// notices and its bigger commit make more of.
constexpr int kManyHeld = 40;
std::vector<Fault> many_held_faults() {
  std::vector<Fault> all = {Fault{Op::Delete, EIO, kManyHeld}, Fault{Op::Find, EIO, kManyHeld},
                            Fault{Op::Open, EIO, kManyHeld},   Fault{Op::ReadDir, EIO, kManyHeld},
                            Fault{Op::Sync, EIO, kManyHeld},   Fault{Op::SyncDir, EIO, kManyHeld}};
  for (const Fault& f : {Fault{Op::Read, EIO, kManyHeld}, Fault{Op::Seek, EIO, kManyHeld},
                         Fault{Op::Write, ENOSPC, kManyHeld}})
    for (const Fault& share : in_shares(f, 4)) all.push_back(share);
  return all;
}
INSTANTIATE_TEST_SUITE_P(ManyHeldFiles, FaultedRun, ::testing::ValuesIn(many_held_faults()),
                         fault_name);

}  // namespace
