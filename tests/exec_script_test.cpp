// Golden scripts for `vlcdb exec`: each tests/scripts/NAME.in runs through
// the real binary in a fresh directory holding the standard dictionary; its
// standard output must equal NAME.out, its error stream NAME.err (empty
// when there is no such file), and it exits 1 exactly when NAME.err exists.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/standard_dict.h"

namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(VL_SOURCE_DIR) / "tests" / "scripts";

std::vector<std::string> script_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kScripts, ec))
    if (entry.path().extension() == ".in") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string shell_quote(const fs::path& p) { return "'" + p.string() + "'"; }

class ExecScript : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs `script` through the binary in a fresh directory and checks the
  // answers against the golden files of GetParam().
  void run_and_compare(const std::string& script) {
    const std::string name = GetParam();
    testing_support::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(tools::standard_dictionary().write(dir.file("VL01CDB.DBD")));
    const fs::path in = dir.file("script.in");
    std::ofstream(in, std::ios::binary) << script;
    const fs::path out = dir.file("stdout.txt");
    const fs::path err = dir.file("stderr.txt");
    const std::string command = "cd " + shell_quote(dir.path()) + " && " + shell_quote(VLCDB_BIN) +
                                " exec < " + shell_quote(in) + " > " + shell_quote(out) + " 2> " +
                                shell_quote(err);
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << command;
    const fs::path golden_err = kScripts / (name + ".err");
    const bool expect_errors = fs::exists(golden_err);
    EXPECT_EQ(read_file(out), read_file(kScripts / (name + ".out")));
    EXPECT_EQ(read_file(err), expect_errors ? read_file(golden_err) : "");
    EXPECT_EQ(WEXITSTATUS(raw), expect_errors ? 1 : 0);
  }
};

TEST_P(ExecScript, MatchesItsGoldenOutput) {
  run_and_compare(read_file(kScripts / (GetParam() + ".in")));
}

// Standard input is read a line at a time: a last line without its newline
// is still a line.
TEST_P(ExecScript, AnswersTheSameWithoutTheLastNewline) {
  std::string script = read_file(kScripts / (GetParam() + ".in"));
  while (!script.empty() && script.back() == '\n') script.pop_back();
  run_and_compare(script);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ExecScript, ::testing::ValuesIn(script_names()),
                         [](const ::testing::TestParamInfo<std::string>& script) {
                           return script.param;
                         });

TEST(ExecScripts, AreThere) { EXPECT_GE(script_names().size(), 5u); }

}  // namespace
