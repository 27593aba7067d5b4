// The environment seam and the environments that tests install: the failing
// one fails exactly the call it was armed for, the power-loss one leaves a
// file at its last synced content, the faked clock waits without sleeping.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/env.h"
#include "tests/doubles/fake_clock_env.h"
#include "tests/doubles/fault_env.h"
#include "tests/doubles/power_loss_env.h"
#include "tests/support/app_files.h"
#include "tests/support/temp_dir.h"

namespace {

using doubles::Op;
using testing_support::read_file;
using testing_support::write_file;

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    dos::set_last_error(0);
  }
  std::string path(const std::string& name) const { return dir_.file(name); }

  testing_support::TempDir dir_;
};

// One call of the kind, on a file "F" in the test's directory (which
// exists and is open as `h` where the kind needs a handle): true when it
// succeeded.
bool call_of(Op op, const std::string& dir, dos::Handle h) {
  char buffer[4] = {};
  const std::string f = dir + "/F";
  switch (op) {
    case Op::Open: {
      dos::Handle o = dos::open_file(f.c_str(), dos::kReadOnly);
      dos::close_file(o);
      return o != dos::kNoHandle;
    }
    case Op::Create: {
      const std::string g = dir + "/G";
      dos::Handle c = dos::create_file(g.c_str());
      dos::close_file(c);
      return c != dos::kNoHandle;
    }
    case Op::Read:
      return dos::seek_file(h, 0) == 0 && dos::read_file(h, buffer, 2) == 2;
    case Op::Write:
      return dos::seek_file(h, 0) == 0 && dos::write_file(h, "ab", 2) == 2;
    case Op::Seek:
      return dos::seek_file(h, 1) == 1;
    case Op::Sync:
      return dos::sync_file(h) == 0;
    case Op::Delete: {
      const std::string g = dir + "/G";
      write_file(g, "g");
      return dos::delete_file(g.c_str()) == 0;
    }
    case Op::Find:
      return dos::find_first(f.c_str());
    case Op::Lock: {
      dos::RunLock lock;
      return lock.try_lock((dir + "/L").c_str(), true);
    }
    case Op::SyncDir:
      return dos::sync_directory(dir.c_str()) == 0;
    case Op::Stat: {
      std::string host;
      return dos::directory_reachable(dir.c_str(), host);
    }
    case Op::Fstat: {
      dos::FileTime t;
      return dos::file_modified(h, t) == 0;
    }
    case Op::ReadDir: {
      std::vector<dos::DirectoryEntry> entries;
      return dos::read_directory(dir.c_str(), entries);
    }
    case Op::Truncate:
      return dos::truncate_file(h, 4) == 0;
    case Op::Time: {
      dos::FileTime t;
      return dos::file_modified(h, t) == 0 && dos::set_file_modified(h, t) == 0;
    }
    case Op::Count:
      break;
  }
  return false;
}

TEST_F(EnvTest, FailingEnvFailsExactlyTheNthCallOfItsKind) {
  write_file(path("F"), "abcd");
  for (Op op : {Op::Open, Op::Create, Op::Read, Op::Write, Op::Seek, Op::Sync, Op::Delete, Op::Find,
                Op::Lock, Op::SyncDir, Op::Stat, Op::Fstat, Op::ReadDir, Op::Truncate, Op::Time}) {
    for (int nth = 1; nth <= 3; ++nth) {
      doubles::FaultEnv faults;
      dos::ScopedEnv use(faults);
      dos::Handle h = dos::open_file(path("F").c_str(), dos::kReadWrite);
      ASSERT_NE(h, dos::kNoHandle);
      faults.reset();
      faults.arm(op, nth, dos::kErrSharingBufferExceeded);
      for (int call = 1; call <= 4; ++call) {
        dos::set_last_error(0);
        const bool ok = call_of(op, dir_.path(), h);
        EXPECT_EQ(ok, call != nth) << doubles::op_name(op) << " call " << call << " of " << nth;
        if (!ok) {
          EXPECT_EQ(dos::last_error(), dos::kErrSharingBufferExceeded);
        }
      }
      EXPECT_EQ(faults.calls(op), 4) << doubles::op_name(op);
      dos::close_file(h);
    }
  }
}

// A truncation and a time change are writes too: an arm on Write fails
// them, and one on Truncate or Time fails nothing else.
TEST_F(EnvTest, FailingEnvCountsTruncationsAndTimeChangesAsWrites) {
  write_file(path("F"), "abcd");
  doubles::FaultEnv faults;
  dos::ScopedEnv use(faults);
  dos::Handle h = dos::open_file(path("F").c_str(), dos::kReadWrite);
  ASSERT_NE(h, dos::kNoHandle);
  dos::FileTime t;
  ASSERT_EQ(dos::file_modified(h, t), 0);
  faults.reset();
  faults.arm(Op::Write, 2, dos::kErrWriteFault);
  EXPECT_EQ(dos::truncate_file(h, 4), 0);
  EXPECT_EQ(dos::set_file_modified(h, t), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrWriteFault);
  faults.arm(Op::Truncate, 1, dos::kErrDiskFull);
  faults.arm(Op::Time, 1, dos::kErrGeneralFailure);
  EXPECT_EQ(dos::seek_file(h, 0), 0);
  EXPECT_EQ(dos::write_file(h, "xy", 2), 2);
  EXPECT_EQ(dos::set_file_modified(h, t), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrGeneralFailure);
  EXPECT_EQ(dos::truncate_file(h, 2), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrDiskFull);
  EXPECT_EQ(faults.calls(Op::Write), 5);
  EXPECT_EQ(faults.calls(Op::Truncate), 2);
  EXPECT_EQ(faults.calls(Op::Time), 2);
  dos::close_file(h);
  EXPECT_EQ(testing_support::read_file(path("F")), "xycd");
}

// An environment over the real one that notes the paths of its deletions.
class DeletionLog : public dos::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  int delete_file(const char* p) override {
    paths.push_back(p);
    return EnvWrapper::delete_file(p);
  }
  std::vector<std::string> paths;
};

// A batch of deletions through an environment that stands over the real
// one is that environment's delete_file once a path, in the batch's order,
// however many there are: a count or a fault armed for the nth deletion
// falls on the nth path.  A faked clock passes the batch on whole.
TEST_F(EnvTest, ABatchOfDeletionsIsOneDeleteCallAPathInOrder) {
  for (const int count : {3, 200}) {
    for (const long nth : {0L, 1L, 2L, 3L, long(count)}) {
      std::vector<std::string> names;
      for (int i = 0; i < count; ++i) names.push_back(path("F" + std::to_string(i) + ".ZIP"));
      for (const std::string& n : names) write_file(n, "held");
      std::vector<const char*> paths;
      for (const std::string& n : names) paths.push_back(n.c_str());
      std::vector<int> errors(names.size(), -1);

      DeletionLog log(dos::current_env());
      doubles::FaultEnv faults(log);
      doubles::FakeClockEnv clock(faults);
      {
        dos::ScopedEnv use(clock);
        if (nth > 0) faults.arm(Op::Delete, nth, dos::kErrSharingBufferExceeded);
        dos::set_last_error(0);
        dos::delete_files(paths.data(), paths.size(), errors.data());
      }
      const std::string label = std::to_string(count) + " files, fault at " + std::to_string(nth);
      EXPECT_EQ(faults.calls(Op::Delete), count) << label;
      std::vector<std::string> reached = names;
      if (nth > 0) reached.erase(reached.begin() + (nth - 1));
      EXPECT_EQ(log.paths, reached) << label;
      for (int i = 0; i < count; ++i) {
        const bool failed = i + 1 == nth;
        EXPECT_EQ(errors[std::size_t(i)], failed ? dos::kErrSharingBufferExceeded : 0) << label;
        EXPECT_EQ(std::filesystem::exists(names[std::size_t(i)]), failed) << label << " " << i;
      }
      EXPECT_EQ(dos::last_error(), nth > 0 ? dos::kErrSharingBufferExceeded : 0) << label;
      for (const std::string& n : names) std::filesystem::remove(n);
    }
  }
}

// A batch of syncs through an environment that stands over the real one is
// that environment's sync_file once a handle, in order, up to the first
// that fails: a fault armed for the nth sync stops the batch there.
TEST_F(EnvTest, ABatchOfSyncsIsOneSyncCallAHandleUpToTheFirstFailure) {
  constexpr int kCount = 5;
  for (const long nth : {0L, 1L, 3L, long(kCount)}) {
    doubles::FaultEnv faults(dos::current_env());
    dos::ScopedEnv use(faults);
    std::vector<dos::Handle> handles;
    for (int i = 0; i < kCount; ++i) {
      handles.push_back(dos::create_file(path("S" + std::to_string(i) + ".DAT").c_str()));
      ASSERT_NE(handles.back(), dos::kNoHandle);
      ASSERT_EQ(dos::write_file(handles.back(), "data", 4), 4);
    }
    if (nth > 0) faults.arm(Op::Sync, nth, dos::kErrWriteFault);
    dos::set_last_error(0);
    const std::size_t synced = dos::sync_files(handles.data(), handles.size());
    const std::string label = "fault at " + std::to_string(nth);
    EXPECT_EQ(synced, nth > 0 ? std::size_t(nth - 1) : std::size_t(kCount)) << label;
    EXPECT_EQ(faults.calls(Op::Sync), nth > 0 ? nth : kCount) << label;
    EXPECT_EQ(dos::last_error(), nth > 0 ? dos::kErrWriteFault : 0) << label;
    for (const dos::Handle h : handles) dos::close_file(h);
  }
}

TEST_F(EnvTest, FailingEnvShortensTransfersAndTakesSystemErrors) {
  write_file(path("F"), "abcdefgh");
  doubles::FaultEnv faults;
  dos::ScopedEnv use(faults);
  dos::Handle h = dos::open_file(path("F").c_str(), dos::kReadWrite);
  ASSERT_NE(h, dos::kNoHandle);
  char buffer[8] = {};
  faults.arm(Op::Read, 1, 0, 3);
  EXPECT_EQ(dos::read_file(h, buffer, 8), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  faults.arm(Op::Write, 2, 0, 1);
  EXPECT_EQ(dos::write_file(h, "XY", 2), 2);
  EXPECT_EQ(dos::write_file(h, "ZW", 2), 1);
  struct Case {
    int err;
    int code;
  };
  for (const Case& c :
       {Case{EIO, dos::dos_error_from_errno(EIO)}, Case{ENOSPC, dos::kErrDiskFull}}) {
    faults.arm_errno(Op::Write, 1, c.err);
    EXPECT_EQ(dos::write_file(h, "Q", 1), -1);
    EXPECT_EQ(dos::last_error(), c.code) << c.err;
  }
  dos::close_file(h);
  EXPECT_EQ(read_file(path("F")), "abcXYZgh");
  EXPECT_EQ(faults.counts(),
            "open 1 create 0 read 1 write 4 seek 0 sync 0 delete 0 find 0 lock 0 syncdir 0 "
            "stat 0 fstat 0 readdir 0 truncate 0 time 0");
}

TEST_F(EnvTest, ScopesNestAndPutTheEnvironmentBack) {
  EXPECT_EQ(&dos::current_env(), &dos::default_env());
  doubles::FaultEnv outer;
  {
    dos::ScopedEnv a(outer);
    doubles::FaultEnv inner;  // over outer
    {
      dos::ScopedEnv b(inner);
      EXPECT_FALSE(dos::find_first(path("none").c_str()));
      EXPECT_EQ(inner.calls(Op::Find), 1);
      EXPECT_EQ(outer.calls(Op::Find), 1);
    }
    EXPECT_EQ(&dos::current_env(), &outer);
  }
  EXPECT_EQ(&dos::current_env(), &dos::default_env());
}

// ---------------------------------------------------------------------------
// Power loss.

// Writes `text` at the start of the file behind h.
void put(dos::Handle h, const std::string& text) {
  ASSERT_EQ(dos::seek_file(h, 0), 0);
  ASSERT_EQ(dos::write_file(h, text.data(), text.size()), long(text.size()));
}

TEST_F(EnvTest, PowerLossKeepsAFileAtItsLastSyncedContent) {
  write_file(path("F"), "old.");
  doubles::PowerLossEnv power;
  {
    dos::ScopedEnv use(power);
    dos::Handle h = dos::open_file(path("F").c_str(), dos::kReadWrite);
    put(h, "one.");
    ASSERT_EQ(dos::sync_file(h), 0);
    put(h, "two.");
    power.cut_at(1);
    EXPECT_EQ(dos::write_file(h, "x", 1), -1);  // the lost call
    EXPECT_EQ(dos::last_error(), dos::kErrGeneralFailure);
    EXPECT_EQ(dos::sync_file(h), -1);  // and every one after it
    dos::close_file(h);
  }
  EXPECT_TRUE(power.lost());
  EXPECT_EQ(read_file(path("F")), "two.");  // on disk until the loss is played
  power.restore();
  EXPECT_EQ(read_file(path("F")), "one.");
}

TEST_F(EnvTest, PowerLossKeepsNewAndDeletedNamesOnlyAfterTheirDirectorySync) {
  struct Case {
    doubles::PowerLossEnv::Names names;
    bool sync_dir;
    bool new_kept;      // "N", created, written and closed
    bool deleted_back;  // "D", deleted
  };
  const Case cases[] = {
      {doubles::PowerLossEnv::Names::OnDirectorySync, false, false, true},
      {doubles::PowerLossEnv::Names::OnDirectorySync, true, true, false},
      {doubles::PowerLossEnv::Names::AtOnce, false, true, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path("N"));
    write_file(path("D"), "deleted");
    doubles::PowerLossEnv power(dos::current_env(), c.names);
    {
      dos::ScopedEnv use(power);
      dos::Handle h = dos::create_file(path("N").c_str());
      put(h, "new");
      dos::close_file(h);  // the close syncs what was written
      ASSERT_EQ(dos::delete_file(path("D").c_str()), 0);
      if (c.sync_dir) {
        ASSERT_EQ(dos::sync_directory(dir_.path().c_str()), 0);
      }
      h = dos::create_file(path("U").c_str());  // never synced at all
      put(h, "unsynced");
      power.cut_at(1);
      dos::close_file(h);
    }
    power.restore();
    const std::string label = std::to_string(int(c.names)) + "/" + std::to_string(c.sync_dir);
    EXPECT_EQ(std::filesystem::exists(path("N")), c.new_kept) << label;
    if (c.new_kept) {
      EXPECT_EQ(read_file(path("N")), "new") << label;
    }
    EXPECT_EQ(std::filesystem::exists(path("D")), c.deleted_back) << label;
    if (c.deleted_back) {
      EXPECT_EQ(read_file(path("D")), "deleted") << label;
    }
    // Its name durable at once or not, U's data never reached the disk.
    if (c.names == doubles::PowerLossEnv::Names::AtOnce) {
      EXPECT_EQ(read_file(path("U")), "") << label;
    } else {
      EXPECT_FALSE(std::filesystem::exists(path("U"))) << label;
    }
    std::filesystem::remove(path("U"));
  }
}

// Cut at every call of a small run in turn: the file is always one of the
// contents it was synced with, never a mixture and never a later one.
TEST_F(EnvTest, PowerLossAtEveryCallLeavesASyncedState) {
  // Calls that fail once the power is gone, and the run goes on as a
  // program that does not look would.
  auto run = [&] {
    dos::Handle h = dos::open_file(path("F").c_str(), dos::kReadWrite);
    for (const char* text : {"AAAA", "BB", "CCCC"}) {
      dos::seek_file(h, 0);
      dos::write_file(h, text, std::strlen(text));
      if (text[0] != 'C') dos::sync_file(h);
    }
    dos::close_file(h);
  };
  write_file(path("F"), "0000");
  doubles::PowerLossEnv count;
  {
    dos::ScopedEnv use(count);
    run();
  }
  ASSERT_EQ(read_file(path("F")), "CCCC");
  const long total = count.calls();
  ASSERT_EQ(total, 10);  // open, 3 x (seek, write), 2 syncs, close
  std::vector<std::string> seen;
  for (long n = 1; n <= total; ++n) {
    write_file(path("F"), "0000");
    doubles::PowerLossEnv power;
    power.cut_at(n);
    {
      dos::ScopedEnv use(power);
      run();
    }
    power.restore();
    seen.push_back(read_file(path("F")));
  }
  const std::vector<std::string> expected = {"0000", "0000", "0000", "0000", "AAAA",
                                             "AAAA", "AAAA", "BBAA", "BBAA", "BBAA"};
  EXPECT_EQ(seen, expected);
}

// ---------------------------------------------------------------------------
// Clock.

TEST_F(EnvTest, FakedClockMovesOnlyWhenItWaits) {
  doubles::FakeClockEnv clock(dos::current_env(), {2024, 2, 28}, {23, 59, 59, 50});
  dos::ScopedEnv use(clock);
  EXPECT_EQ(dos::system_time().hundredths, 50);
  EXPECT_EQ(dos::system_time().hundredths, 50);
  std::vector<int> hooked;
  clock.on_wait([&](int nth) { hooked.push_back(nth); });
  dos::wait_hundredths(60);
  dos::Date d = dos::system_date();
  dos::Time t = dos::system_time();
  EXPECT_EQ(d.year * 10000 + d.month * 100 + d.day, 20240229);  // leap day
  EXPECT_EQ((t.hour * 100 + t.minute) * 100 + t.second, 0);
  EXPECT_EQ(t.hundredths, 10);
  clock.advance(24L * 60 * 60 * 100);
  d = dos::system_date();
  EXPECT_EQ(d.month * 100 + d.day, 301);
  dos::wait_hundredths(150);
  EXPECT_EQ(clock.waits(), 2);
  EXPECT_EQ(clock.waited(), 210);
  EXPECT_EQ(hooked, (std::vector<int>{1, 2}));
}

}  // namespace
