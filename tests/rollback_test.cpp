// Transactions of each kind cut by a power loss at every file call of
// their commit (writes not synced lost), and by the process being killed
// there: the next open rolls the files back byte for byte to the last
// commit, or finds the transaction committed whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/layout.h"
#include "engine/maintenance.h"
#include "platform/env.h"
#include "tests/doubles/fault_env.h"
#include "tests/doubles/power_loss_env.h"
#include "tests/support/app_files.h"
#include "tests/support/engine_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EngineTest;
using tools::DictWriter;

constexpr const char* OWNER = "A_OWNER";
constexpr const char* MEMBER = "B_MEMBER";

DictWriter dictionary() {
  DictWriter d;
  d.record(OWNER, {{"Name", 0x01, 12, true, 0}});
  d.record(MEMBER, {{"Tag", 0x01, 8, true, 0}, {"Value", 0x02, 2}});
  d.set(OWNER, MEMBER, true, 1);  // sorted on Value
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
