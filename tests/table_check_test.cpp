// The check of the tables before the run changes any: a damaged users
// table is rebuilt from the USERS file; any other damaged table stops the
// run with status 4, a line naming it, and every file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/app_files.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::held;
using testing_support::TempDir;

tools::Board board() {
  tools::Board b = testing_support::board_of_users({"ADAMS", "SMITH"});
  b.files = {held("A.ZIP", "SMITH", testing_support::day(9), {"ADAMS", "GONE"})};
  b.groups = {{"G1", "SMITH", {"ADAMS"}}};
  return b;
}

// Every file of the board with its bytes.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != "VL01CDB.LCK")  // the run lock
      out[fs::relative(e.path(), dir).string()] = testing_support::read_file(e.path().string());
  return out;
}

// A key file cut short inside its first page.
void cut_key_file(const std::string& path) { fs::resize_file(path, 32 + 100); }

TEST(TableCheck, ADamagedUsersTableIsRebuilt) {
  TempDir dir;
  ASSERT_TRUE(testing_support::build_board(dir.path(), board()));
  cut_key_file(dir.file("VL010000.KEY"));
  const auto r =
      testing_support::run_vlresync(dir.path(), {"1"}, testing_support::board_env(dir.path()));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The Vellora Users Database is damaged; it is rebuilt"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Done. Total Users on File: 2"), std::string::npos) << r.out;
  EXPECT_EQ(testing_support::read_key(dir.path(), "A_USERS", "Name", 31),
            (std::vector<std::string>{"ADAMS", "SMITH"}));
  // The passes ran on the rebuilt table: GONE removed, the users kept.
  EXPECT_EQ(testing_support::read_key(dir.path(), "B2_FILES", "Dnloader", 31),
            std::vector<std::string>{"ADAMS"});
  EXPECT_EQ(testing_support::check_board(dir.path()).status, 0);
}

TEST(TableCheck, AnotherDamagedTableStopsTheRunAndChangesNothing) {
  const struct {
    const char* file;
    const char* table;
  } cases[] = {
      {"VL010001.KEY", "B1_FILES"}, {"VL010002.KEY", "B2_FILES"}, {"VL010004.KEY", "C2_GROUPS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    ASSERT_TRUE(testing_support::build_board(dir.path(), board()));
    cut_key_file(dir.file(c.file));
    const auto before = files_of(dir.path());
    const auto r =
        testing_support::run_vlresync(dir.path(), {"1"}, testing_support::board_env(dir.path()));
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find(std::string("table ") + c.table + " is damaged; run vlcdb check."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Validating"), std::string::npos) << r.out;
    EXPECT_EQ(files_of(dir.path()), before);
  }
}

}  // namespace
