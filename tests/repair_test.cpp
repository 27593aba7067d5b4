// `vlcdb repair`: key files deleted, cut short or overwritten with garbage
// are rebuilt from the data files; afterwards the database checks clean and
// dumps as the undamaged one did, and the old key files are kept.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "app/control_schema.h"
#include "platform/dos.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"
#include "tools/sample_content.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

std::string key_file(int t) { return "VL01000" + std::to_string(t) + ".KEY"; }

enum class Damage { Deleted, CutShort, Garbage };

void damage(const std::string& path, Damage how, std::mt19937& rng) {
  std::string bytes = read_file(path);
  switch (how) {
    case Damage::Deleted:
      fs::remove(path);
      return;
    case Damage::CutShort:
      bytes.resize(bytes.size() / 2 + rng() % 100);
      break;
    case Damage::Garbage:
      for (char& c : bytes) c = static_cast<char>(rng());
      break;
  }
  ASSERT_TRUE(write_file(path, bytes));
}

TEST(Repair, DamagedKeyFilesAreRebuiltFromTheDataFiles) {
  const char* names[] = {"deleted", "cut short", "garbage"};
  std::mt19937 rng(7);
  for (Damage how : {Damage::Deleted, Damage::CutShort, Damage::Garbage}) {
    SCOPED_TRACE(names[int(how)]);
    TempDir dir;
    ASSERT_TRUE(build_board(dir.path(), tools::sample_content(std::time(nullptr))));
    const RunResult sound = run_vlcdb("dump " + dir.path());
    ASSERT_EQ(sound.status, 0);
    std::string old_bytes[6];
    for (int t = 0; t < 6; ++t) {
      damage(dir.file(key_file(t)), how, rng);
      old_bytes[t] = read_file(dir.file(key_file(t)));
    }
    ASSERT_NE(run_vlcdb("check " + dir.path()).status, 0);

    RunResult r = run_vlcdb("repair " + dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("check: 0 problems in 6 record types\n"), std::string::npos) << r.out;
    EXPECT_EQ(run_vlcdb("check " + dir.path()).status, 0);
    EXPECT_EQ(run_vlcdb("dump " + dir.path()).out, sound.out);
    for (int t = 0; t < 6; ++t) {
      const std::string kept = dir.file(key_file(t) + ".BAK");
      EXPECT_EQ(fs::exists(kept), how != Damage::Deleted) << t;
      if (how != Damage::Deleted) EXPECT_EQ(read_file(kept), old_bytes[t]) << t;
    }
    // The program runs on the repaired board as on a sound one.
    RunResult run = run_vlresync(dir.path(), {"1"}, board_env(dir.path()));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run_vlcdb("check " + dir.path()).status, 0);
  }
}

TEST(Repair, OneRecordTypeAloneAndASecondCopyKeptBesideTheFirst) {
  TempDir dir;
  ASSERT_TRUE(build_board(dir.path(), tools::sample_content(std::time(nullptr))));
  const std::string sound = run_vlcdb("dump " + dir.path()).out;
  const std::string users_key = read_file(dir.file(key_file(0)));
  ASSERT_TRUE(write_file(dir.file(key_file(2)), "garbage"));
  RunResult r = run_vlcdb("repair " + dir.path() + " B2_FILES");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir.file(key_file(0))), users_key);  // not touched
  EXPECT_FALSE(fs::exists(dir.file(key_file(0) + ".BAK")));
  EXPECT_EQ(read_file(dir.file(key_file(2) + ".BAK")), "garbage");
  EXPECT_EQ(run_vlcdb("dump " + dir.path()).out, sound);
  // Run again: the sound file it replaces is kept under the next name.
  const std::string rebuilt = read_file(dir.file(key_file(2)));
  r = run_vlcdb("repair " + dir.path() + " B2_FILES");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file(key_file(2) + ".BAK.1")), rebuilt);
  EXPECT_EQ(read_file(dir.file(key_file(2))), rebuilt);  // the same keys again

  r = run_vlcdb("repair " + dir.path() + " NO_SUCH");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no record type NO_SUCH"), std::string::npos) << r.err;
}

TEST(Repair, RefusedWhileAnotherTaskHoldsTheDatabase) {
  TempDir dir;
  ASSERT_TRUE(build_board(dir.path(), tools::sample_content(std::time(nullptr))));
  fs::remove(dir.file(key_file(1)));
  {
    dos::RunLock run;
    ASSERT_TRUE(run.try_lock(dir.file(schema::kRunLockName).c_str(), true));
    RunResult r = run_vlcdb("repair " + dir.path());
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("vlcdb repair: another vlresync run or vlcdb holds the run lock"),
              std::string::npos)
        << r.err;
  }
  {
    HeldFile node(dir.path(), schema::kDictionaryName, dos::kReadOnly, dos::kShareDenyNone);
    ASSERT_EQ(node.error(), 0);
    RunResult r = run_vlcdb("repair " + dir.path());
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("cannot open " + dir.file(schema::kDictionaryName) +
                         " exclusively: another task has it open; nothing was changed"),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(fs::exists(dir.file(key_file(1))));
  EXPECT_EQ(run_vlcdb("repair " + dir.path()).status, 0);
}

}  // namespace
