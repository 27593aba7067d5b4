// The database tool's command line: help and version on stdout, a usage
// per command, an existing dictionary kept without --force, and paths that
// are not directories reported as such.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testing_support;

TEST(VlcdbCli, HelpAndVersionGoToStandardOutput) {
  struct Case {
    const char* args;
    const char* must_hold;
  };
  const Case cases[] = {
      {"--help", "usage: vlcdb COMMAND"},
      {"help", "  dump [DIR] [RECORD]"},
      {"--version", "vlcdb version 1.1\n"},
      {"help init", "usage: vlcdb init\n  init [--force]"},
      {"init --help", "usage: vlcdb init\n"},
      {"check --help", "usage: vlcdb check\n"},
      {"dump -h", "usage: vlcdb dump\n"},
      {"exec --help", "usage: vlcdb exec\n"},
      {"sample --help", "usage: vlcdb sample\n"},
  };
  for (const Case& k : cases) {
    TempDir empty;
    RunResult r = run_vlcdb_in(empty.path(), k.args);
    EXPECT_EQ(r.status, 0) << k.args;
    EXPECT_EQ(r.err, "") << k.args;
    EXPECT_NE(r.out.find(k.must_hold), std::string::npos) << k.args << "\n" << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(empty.path())) << k.args;
  }
  RunResult r = run_vlcdb("help nosuch");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("vlcdb: no command 'nosuch'"), std::string::npos) << r.err;
}

TEST(VlcdbCli, InitKeepsAnExistingDictionaryWithoutForce) {
  TempDir dir;
  const std::string dict = dir.file("VL01CDB.DBD");
  ASSERT_TRUE(write_file(dict, "a dictionary of its own"));
  RunResult r = run_vlcdb("init " + dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dict + " exists; give --force"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dict), "a dictionary of its own");
  r = run_vlcdb("init --force " + dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(dict), "a dictionary of its own");
  r = run_vlcdb("check " + dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(VlcdbCli, PathThatIsNotADirectoryIsReportedWithTheSystemReason) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("plain"), "x"));
  struct Case {
    std::string args;
    std::string line;
  };
  const Case cases[] = {
      {"dump " + dir.file("plain"), "vlcdb dump: " + dir.file("plain") + ": Not a directory\n"},
      {"dump " + dir.file("none"),
       "vlcdb dump: " + dir.file("none") + ": No such file or directory\n"},
      {"dump " + dir.file("none") + " B1_FILES",
       "vlcdb dump: " + dir.file("none") + ": No such file or directory\n"},
      {"check " + dir.file("plain"), "vlcdb check: " + dir.file("plain") + ": Not a directory\n"},
      {"init " + dir.file("none"),
       "vlcdb init: " + dir.file("none") + ": No such file or directory\n"},
  };
  for (const Case& k : cases) {
    RunResult r = run_vlcdb(k.args);
    EXPECT_NE(r.status, 0) << k.args;
    EXPECT_EQ(r.err, k.line) << k.args;
  }
  // A record type name stays a record name.
  tools::Board b = board_of_users({"SMITH"});
  ASSERT_TRUE(build_board(dir.path(), b));
  RunResult r = run_vlcdb_in(dir.path(), "dump A_USERS");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("SMITH"), std::string::npos) << r.out;
}

}  // namespace
