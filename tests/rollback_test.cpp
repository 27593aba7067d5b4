// Transactions of each kind cut by a power loss at every file call of
// their commit (writes not synced lost), and by the process being killed
// there: the next open rolls the files back byte for byte to the last
// commit, or finds the transaction committed whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/layout.h"
#include "engine/maintenance.h"
#include "platform/env.h"
#include "tests/doubles/fake_clock_env.h"
#include "tests/doubles/fault_env.h"
#include "tests/doubles/power_loss_env.h"
#include "tests/support/app_files.h"
#include "tests/support/board_builder.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/in_process_run.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EngineTest;
using tools::DictWriter;

constexpr const char* OWNER = "A_OWNER";
constexpr const char* MEMBER = "B_MEMBER";
constexpr const char* LONE = "C_LONE";

DictWriter dictionary() {
  DictWriter d;
  d.record(OWNER, {{"Name", 0x01, 12, true, 0}});
  d.record(MEMBER, {{"Tag", 0x01, 8, true, 0}, {"Value", 0x02, 2}});
  d.set(OWNER, MEMBER, true, 1);                // sorted on Value
  d.record(LONE, {{"Id", 0x01, 10, true, 0}});  // in no set
  return d;
}

// Off while a run is cut: its calls may fail from the cut on.
bool g_strict = true;
void expect_ok(DbStatus st) {
  if (g_strict) {
    ASSERT_EQ(st, DB_OK);
  }
}

void store_owner(const std::string& name) {
  char data[12] = {};
  name.copy(data, sizeof data);
  expect_ok(db_store(OWNER, data));
}

void store_lone(int i) {
  char data[10] = {};
  std::snprintf(data, sizeof data, "L%06d", i);
  expect_ok(db_store(LONE, data));
}

void store_member(int i) {
  unsigned char data[10] = {};
  std::snprintf(reinterpret_cast<char*>(data), 8, "M%05d", i);
  engine::put16(data + 8, static_cast<std::uint16_t>((i * 37) % 1000));
  expect_ok(db_store(MEMBER, data));
}

// The current member and owner made those of the given names.
void fetch_member(int i) {
  char tag[8] = {};
  std::snprintf(tag, sizeof tag, "M%05d", i);
  unsigned char data[10];
  expect_ok(db_fetch_key(MEMBER, "Tag", data, tag));
}
void fetch_owner(const std::string& name) {
  char key[12] = {};
  name.copy(key, sizeof key);
  char data[12];
  expect_ok(db_fetch_key(OWNER, "Name", data, key));
}

struct Kind {
  const char* name;
  std::function<void()> base;         // committed before
  std::function<void()> transaction;  // then cut in its commit
};

const Kind kKinds[] = {
    {"store with a split",
     [] {
       store_owner("O");
       for (int i = 0; i < 40; ++i) store_member(i);
     },
     [] {
       for (int i = 40; i < 60; ++i) store_member(i);  // the first key page splits
     }},
    {"delete that frees a page",
     [] {
       store_owner("ONLY");
       for (int i = 0; i < 5; ++i) store_member(i);
     },
     [] {
       fetch_owner("ONLY");
       expect_ok(db_delete(OWNER));  // the key's only page goes to the free list
     }},
    {"connect and disconnect in a sorted set",
     [] {
       store_owner("O");
       for (int i = 0; i < 8; ++i) {
         store_member(i);
         fetch_owner("O");
         fetch_member(i);
         expect_ok(db_connect(OWNER, MEMBER));
       }
       store_member(8);
     },
     [] {
       fetch_owner("O");
       fetch_member(8);
       expect_ok(db_connect(OWNER, MEMBER));
       fetch_member(3);
       expect_ok(db_disconnect(OWNER, MEMBER));
     }},
    {"key file made anew from the records",
     [] {
       store_owner("O");
       for (int i = 0; i < 60; ++i) store_member(i);
     },
     [] {
       std::vector<RecordNumber> live;
       for (RecordNumber n = 60; n >= 1; n -= 2) live.push_back(n);  // every other, reversed
       expect_ok(db_rebuild_keys(MEMBER, live.data(), live.size()));
     }},
    {"table emptied and stored again, as the users table is rebuilt",
     [] {
       for (int i = 0; i < 80; ++i) store_lone(i);
     },
     [] {
       expect_ok(db_empty_table(LONE));
       for (int i = 0; i < 30; ++i) store_lone(1000 - i);  // fewer: the files shrink
     }},
};

class RollbackTest : public EngineTest {
 protected:
  // Every file of the database but the dictionary, with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name != kDictName) out[name] = testing_support::read_file(e.path().string());
    }
    return out;
  }
  // The transaction reopened and run, cut at its nth file call: the power
  // lost there (what was not synced is gone) or the process killed (what
  // was written stays).
  void run_cut(const Kind& kind, long n, bool power_loss) {
    doubles::PowerLossEnv cut;
    cut.cut_at(n);
    {
      dos::ScopedEnv use(cut);
      g_strict = false;
      if (reopen() == DB_OK) {
        kind.transaction();
        db_close();
      }
      g_strict = true;
    }
    if (power_loss) cut.restore();
  }
  // Every file of the database but the dictionary, with its modification
  // time (seconds, nanoseconds).
  std::map<std::string, std::pair<long long, long>> times() const {
    std::map<std::string, std::pair<long long, long>> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      struct stat st;
      if (name != kDictName && ::stat(e.path().c_str(), &st) == 0)
        out[name] = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    return out;
  }
  // Gives every file of the database a time long past, distinct for each.
  void age_files() const {
    long long seconds = 1577880000;  // 2020-01-01
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const struct timespec t[2] = {{seconds, 0}, {seconds, 123456789}};
      ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), t, 0), 0);
      seconds += 7;
    }
  }
  void put_back(const std::map<std::string, std::string>& state) {
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string() != kDictName) fs::remove(e.path());
    for (const auto& [name, bytes] : state) testing_support::write_file(dir_.file(name), bytes);
  }
};

TEST_F(RollbackTest, EveryKindIsUndoneByteForByteAtTheNextOpen) {
  for (const Kind& kind : kKinds) {
    put_back({});
    ASSERT_EQ(open_db(dictionary()), DB_OK);
    kind.base();
    ASSERT_EQ(db_close(), DB_OK);
    const auto base = files();

    // The calls of the transaction and its commit, and the files after it.
    doubles::PowerLossEnv count;
    {
      dos::ScopedEnv use(count);
      ASSERT_EQ(reopen(), DB_OK);
      kind.transaction();
      ASSERT_EQ(db_close(), DB_OK);
    }
    const long calls = count.calls();
    const auto committed = files();
    ASSERT_NE(committed, base) << kind.name;

    for (const bool power_loss : {true, false}) {
      for (long n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(kind.name) + (power_loss ? ": power lost" : ": killed") +
                     " at call " + std::to_string(n) + " of " + std::to_string(calls));
        put_back(base);
        run_cut(kind, n, power_loss);
        ASSERT_FALSE(db_is_open());
        ASSERT_EQ(reopen(), DB_OK);
        const bool rolled_back = db_rolled_back();
        ASSERT_EQ(db_close(), DB_OK);
        const auto after = files();
        if (rolled_back) {
          EXPECT_EQ(after, base);
        }
        EXPECT_TRUE(after == base || after == committed);
        if (HasFailure()) return;
      }
    }
  }
}

// The program's users rebuild (--rebuild-users) over a table that it
// changes: a run whose file call fails, or that is cut at a file call, never
// leaves the users table otherwise than as it was before the run or as the
// rebuild wrote it; and a run that says the table "was not changed" left it
// byte for byte.
class UsersRebuildRollback : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::Board b = testing_support::board_of_users({"ADAMS", "JONES", "SMITH"});
    b.users[0].table_level = 20;  // the rebuild gives back the USERS level
    b.users[1].in_table = false;  // and adds JONES
    ASSERT_TRUE(testing_support::build_board(original_.path(), b));
    ::setenv("VLRESYNC_DRIVE_B", work_.file("b").c_str(), 1);
    before_ = users_files(fresh());
    ASSERT_EQ(night(fresh(), dos::current_env()).status, 0);
    rebuilt_ = users_files(work_.file("b"));
    ASSERT_NE(rebuilt_, before_);
  }
  void TearDown() override { ::unsetenv("VLRESYNC_DRIVE_B"); }

  std::string fresh() {
    fs::remove_all(work_.file("b"));
    fs::copy(original_.path(), work_.file("b"), fs::copy_options::recursive);
    return work_.file("b");
  }
  static testing_support::RunResult night(const std::string& dir, dos::Env& target) {
    doubles::FakeClockEnv clock(target, dos::system_date(), {3, 0, 0, 0});
    return testing_support::run_vlresync_here(dir, {"--rebuild-users", "1"}, clock);
  }
  // The users table's two files, "-" for one that is absent.
  static std::vector<std::string> users_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const char* name : {"VL010000.DAT", "VL010000.KEY"})
      out.push_back(fs::exists(dir + "/" + name) ? testing_support::read_file(dir + "/" + name)
                                                 : std::string("-"));
    return out;
  }
  // The table after the next open, which rolls back what the run left.
  std::vector<std::string> opened_again(const std::string& dir) {
    int status = -1;
    testing_support::read_users_table(dir, &status);
    EXPECT_EQ(status, DB_OK);
    return users_files(dir);
  }

  testing_support::TempDir original_, work_;
  std::vector<std::string> before_, rebuilt_;
};

TEST_F(UsersRebuildRollback, AFailedRebuildGivesBackTheOldTable) {
  using doubles::Op;
  doubles::FaultEnv count;
  ASSERT_EQ(night(fresh(), count).status, 0);
  int unchanged = 0;
  for (const Op op : {Op::Create, Op::Write, Op::Seek, Op::Sync}) {
    for (long n = 1; n <= count.calls(op); ++n) {
      SCOPED_TRACE(std::string(doubles::op_name(op)) + " " + std::to_string(n) + " of " +
                   std::to_string(count.calls(op)) + " fails");
      const std::string dir = fresh();
      doubles::FaultEnv failing;
      failing.arm_errno(op, n, EIO);
      const auto r = night(dir, failing);
      const auto after = users_files(dir);
      // A failure that the run reports leaves the old table, the failing
      // sync of the journal's voiding (the commit point) included.
      if (r.out.find("Users Database; it was not changed.") != std::string::npos) {
        ++unchanged;
        EXPECT_EQ(r.status, 4);
        EXPECT_TRUE(after == before_) << r.out;
      }
      EXPECT_TRUE(after == before_ || after == rebuilt_) << r.out;
      EXPECT_TRUE(opened_again(dir) == before_ || users_files(dir) == rebuilt_);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(unchanged, 0) << "no failure ended the rebuild";
}

TEST_F(UsersRebuildRollback, AnInterruptedRebuildIsUndoneAtTheNextOpen) {
  doubles::PowerLossEnv count;
  ASSERT_EQ(night(fresh(), count).status, 0);
  int undone = 0;
  for (const bool power_loss : {true, false}) {
    for (long n = 1; n <= count.calls(); ++n) {
      SCOPED_TRACE(std::string(power_loss ? "power lost" : "killed") + " at file call " +
                   std::to_string(n) + " of " + std::to_string(count.calls()));
      const std::string dir = fresh();
      {
        doubles::PowerLossEnv cut;
        cut.cut_at(n);
        night(dir, cut);
        if (power_loss) cut.restore();
      }
      const auto after = opened_again(dir);
      if (after == before_) ++undone;
      EXPECT_TRUE(after == before_ || after == rebuilt_);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(undone, 0);
}

// A rollback gives every file back its modification time too, not only
// its bytes and length (the program takes a table newer than the file it
// was made from for up to date): at a close whose commit fails at each of
// its writes in turn, and at the next open after a kill or a power loss at
// each of its file calls.  A file that ends as it was before the transaction ends with its
// time as it was.
TEST_F(RollbackTest, ARollbackGivesBackEachFilesModificationTime) {
  for (const Kind& kind : kKinds) {
    put_back({});
    ASSERT_EQ(open_db(dictionary()), DB_OK);
    kind.base();
    ASSERT_EQ(db_close(), DB_OK);
    age_files();
    const auto base = files();
    const auto base_times = times();

    // The writes of the commit, and the file calls of the transaction.
    long writes = 0, calls = 0;
    {
      doubles::PowerLossEnv count;
      dos::ScopedEnv use(count);
      ASSERT_EQ(reopen(), DB_OK);
      kind.transaction();
      doubles::FaultEnv faults;
      dos::ScopedEnv counted(faults);
      ASSERT_EQ(db_close(), DB_OK);
      writes = faults.calls(doubles::Op::Write);
      calls = count.calls();
    }
    ASSERT_GT(writes, 1) << kind.name;
    int rolled = 0;
    for (long n = 1; n <= writes; ++n) {
      SCOPED_TRACE(std::string(kind.name) + ": write " + std::to_string(n) + " of " +
                   std::to_string(writes) + " of the close fails");
      put_back(base);
      age_files();
      ASSERT_EQ(reopen(), DB_OK);
      kind.transaction();
      {
        doubles::FaultEnv faults;
        dos::ScopedEnv use(faults);
        faults.arm_errno(doubles::Op::Write, n, EIO);
        if (db_close() == DB_OK) continue;  // the failure came after the commit point
      }
      ASSERT_FALSE(db_is_open());
      if (files() == base) {
        ++rolled;
        EXPECT_EQ(times(), base_times);
      }
      if (HasFailure()) return;
    }
    EXPECT_GT(rolled, 0) << kind.name;

    for (const bool power_loss : {false, true}) {
      rolled = 0;
      for (long n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(kind.name) + (power_loss ? ": power lost" : ": killed") +
                     " at call " + std::to_string(n) + " of " + std::to_string(calls));
        put_back(base);
        age_files();
        run_cut(kind, n, power_loss);
        ASSERT_EQ(reopen(), DB_OK);
        const bool rolled_back = db_rolled_back();
        ASSERT_EQ(db_close(), DB_OK);
        if (rolled_back) {
          ++rolled;
          EXPECT_EQ(files(), base);
          EXPECT_EQ(times(), base_times);
        }
        if (HasFailure()) return;
      }
      EXPECT_GT(rolled, 0) << kind.name;
    }
  }
}

}  // namespace
