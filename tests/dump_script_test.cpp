// `vlcdb dump --script` and `vlcdb exec` as a dump and load: the loaded
// database checks clean, holds the same records in the same sets, and
// dumps to the same script again.
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"
#include "tools/sample_content.h"

namespace {

using namespace testing_support;

// A board of random users, files, recipients, groups and members, with
// names that collide in places (duplicate keys) and owners left empty.
tools::Board random_board(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("USER" + std::to_string(rng() % 30));
  tools::Board b = board_of_users(std::vector<std::string>(names.begin(), names.begin() + 20));
  auto pick = [&] { return names[rng() % names.size()]; };
  for (int f = 0; f < 25; ++f) {
    std::vector<std::string> to;
    for (unsigned n = rng() % 5; n > 0; --n) to.push_back(pick());
    b.files.push_back(held("F" + std::to_string(rng() % 20) + ".ZIP", pick(),
                           day(int(rng() % 9) - 4), to, "text " + std::to_string(f)));
    b.files.back().on_disk = rng() % 4 != 0;
  }
  for (int g = 0; g < 8; ++g) {
    tools::BoardGroup group{"G" + std::to_string(g), rng() % 3 ? pick() : "", {}};
    for (unsigned n = rng() % 6; n > 0; --n) group.members.push_back(pick());
    b.groups.push_back(group);
  }
  b.orphan_members = {pick(), pick()};
  b.orphan_recipients = {pick()};
  return b;
}

// The dump without record numbers: what the records hold and how their
// sets link, whatever slots they lie in.
std::string without_numbers(const std::string& dump) {
  return std::regex_replace(dump, std::regex("#[0-9]+"), "#");
}

void expect_round_trip(const std::string& dir) {
  RunResult first = run_vlcdb("dump --script " + dir);
  ASSERT_EQ(first.status, 0) << first.err;
  TempDir loaded;
  ASSERT_TRUE(write_file(loaded.file("script"), first.out));
  ASSERT_EQ(run_vlcdb("init " + loaded.path()).status, 0);
  RunResult load =
      run_program("/bin/sh", loaded.path(), {"-c", "exec \"$0\" exec < script", VLCDB_BIN});
  ASSERT_EQ(load.status, 0) << load.err;
  // One answer per engine line, each 0; the comment line has none.
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = first.out.find('\n', at)) != std::string::npos; ++at) ++lines;
  std::string zeros;
  for (std::size_t i = 1; i < lines; ++i) zeros += "0\n";
  EXPECT_EQ(load.out, zeros);
  RunResult check = run_vlcdb("check " + loaded.path());
  EXPECT_EQ(check.status, 0) << check.out;
  RunResult second = run_vlcdb("dump --script " + loaded.path());
  EXPECT_EQ(second.out, first.out);
  const std::string before = run_vlcdb("dump " + dir).out;
  const std::string after = run_vlcdb("dump " + loaded.path()).out;
  EXPECT_EQ(without_numbers(after), without_numbers(before));
}

TEST(DumpScript, SampleBoardRoundTrip) {
  TempDir dir;
  ASSERT_TRUE(build_board(dir.path(), tools::sample_content(std::time(nullptr))));
  expect_round_trip(dir.path());
}

TEST(DumpScript, RandomBoardsRoundTripBeforeAndAfterARun) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    TempDir dir;
    ASSERT_TRUE(build_board(dir.path(), random_board(seed)));
    expect_round_trip(dir.path());
    // A run frees slots: the script packs the records into new ones.
    RunResult r = run_vlresync(dir.path(), {"1"}, board_env(dir.path()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_round_trip(dir.path());
  }
}

TEST(DumpScript, RefusesADamagedSetChain) {
  TempDir dir;
  ASSERT_TRUE(build_board(dir.path(), tools::sample_content(std::time(nullptr))));
  // The recipients' data file cut to its header: the files' chains lead
  // nowhere.
  std::string bytes = read_file(dir.file("VL010002.DAT"));
  ASSERT_GT(bytes.size(), 32u);
  ASSERT_TRUE(write_file(dir.file("VL010002.DAT"), bytes.substr(0, 32)));
  RunResult r = run_vlcdb("dump --script " + dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is damaged at B2_FILES"), std::string::npos) << r.err;
}

}  // namespace
