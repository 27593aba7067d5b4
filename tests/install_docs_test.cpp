// The manual pages render without a warning and name every option and exit
// status that the programs know; make install puts the programs and the
// pages under the prefix, and the manifest takes them away again.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

const std::string kDoc = std::string(VL_SOURCE_DIR) + "/doc/";

// The option words ("--log", "-n") of a usage text.
std::set<std::string> options_of(const std::string& text) {
  std::set<std::string> words;
  const std::regex option(R"((^|[\s\[,])(--?[a-z][a-z-]*))");
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
    words.insert((*it)[2].str());
  return words;
}

// Roff escapes the hyphens of options: "\-\-log" is "--log".
std::string unescaped(std::string page) {
  std::string out;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-') continue;
    out += page[i];
  }
  return out;
}

TEST(ManualPages, RenderWithoutWarnings) {
  for (const char* page : {"vlresync.1", "vlcdb.1"}) {
    RunResult r =
        run_program("/bin/sh", ".", {"-c", "groff -man -Tutf8 -ww -z \"$0\"", kDoc + page});
    EXPECT_EQ(r.status, 0) << page << r.err;
    EXPECT_EQ(r.err, "") << page;
    r = run_program("/bin/sh", ".", {"-c", "man --warnings -l \"$0\"", kDoc + page},
                    {{"MANWIDTH", "80"}, {"MAN_KEEP_FORMATTING", ""}});
    EXPECT_EQ(r.status, 0) << page << r.err;
    EXPECT_EQ(r.err, "") << page;
    EXPECT_NE(r.out.find("EXIT STATUS"), std::string::npos) << page;
  }
}

TEST(ManualPages, NameEveryOptionAndExitStatusOfTheUsage) {
  struct Case {
    const char* page;
    RunResult usage;
  };
  const Case cases[] = {{"vlresync.1", run_program(VLRESYNC_BIN, ".", {"--help"})},
                        {"vlcdb.1", run_program(VLCDB_BIN, ".", {"--help"})}};
  for (const Case& k : cases) {
    ASSERT_EQ(k.usage.status, 0) << k.page;
    const std::string page = unescaped(read_file(kDoc + k.page));
    for (const std::string& option : options_of(k.usage.out))
      EXPECT_NE(page.find(option), std::string::npos) << k.page << " lacks " << option;
    for (const char* status : {"0", "2", "8", "16"})
      EXPECT_NE(page.find(std::string(".B ") + status + "\n"), std::string::npos)
          << k.page << " lacks status " << status;
  }
  const std::string page = read_file(kDoc + "vlresync.1");
  for (const char* status : {"4", "12"})
    EXPECT_NE(page.find(std::string(".B ") + status + "\n"), std::string::npos) << status;
}

// The bytes of a file hold `what` somewhere.
bool holds(const std::string& path, const std::string& what) {
  return read_file(path).find(what) != std::string::npos;
}

TEST(Install, ProgramsAndPagesUnderThePrefixAndTheManifestRemovesThem) {
  TempDir root;
  const std::string prefix = root.file("opt/vl");
  const std::string stage = root.file("stage");
  auto make = [&](const std::string& target, const std::string& destdir) {
    return run_program(
        "/bin/sh", ".",
        {"-c", "make -s -C \"$0\" " + target + " BUILD=\"$1\" PREFIX=\"$2\" DESTDIR=\"$3\"",
         VL_SOURCE_DIR, VL_BUILD_DIR, prefix, destdir});
  };
  RunResult r = make("install-build", stage);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string staged = stage + prefix;
  for (const char* file :
       {"bin/vlresync", "bin/vlcdb", "share/man/man1/vlresync.1", "share/man/man1/vlcdb.1"})
    EXPECT_TRUE(fs::is_regular_file(staged + "/" + file)) << file;
  RunResult version = run_program(staged + "/bin/vlresync", ".", {"--version"});
  EXPECT_EQ(version.out, "VLRESYNC version 1.1\n");
  RunResult version2 = run_program(staged + "/bin/vlcdb", ".", {"--version"});
  EXPECT_EQ(version2.out, "vlcdb version 1.1\n");
  // Stripped: no symbol table, no debugging sections (the build has both).
  for (const char* program : {"/bin/vlresync", "/bin/vlcdb"}) {
    EXPECT_TRUE(holds(VLCDB_BIN, ".symtab"));
    EXPECT_FALSE(holds(staged + program, ".symtab")) << program;
    EXPECT_FALSE(holds(staged + program, ".debug_info")) << program;
  }

  // make uninstall refuses a manifest written for another DESTDIR (none
  // given here: the files under the prefix itself would go) and removes
  // nothing; with the same DESTDIR it removes every file installed.
  r = make("uninstall", "");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("was made with DESTDIR='" + stage + "', not ''; nothing was removed"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_regular_file(staged + "/bin/vlcdb"));
  r = make("uninstall", stage);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(stage))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  r = make("uninstall", stage);
  EXPECT_NE(r.status, 0);
}

// The manual page's crontab line is the one of examples/crontab, less its
// second drive: the full path, umask 002, a log in a directory of its own.
TEST(ExampleUnits, ManualPageCrontabIsTheExampleOne) {
  const std::string page = unescaped(read_file(kDoc + "vlresync.1"));
  const std::string example = read_file(std::string(VL_SOURCE_DIR) + "/examples/crontab");
  const std::size_t at = example.find("30 3 * * *");
  ASSERT_NE(at, std::string::npos);
  std::string line = example.substr(at, example.find('\n', at) - at);
  const std::string drive_c = "VLRESYNC_DRIVE_C=/srv/bbs/c ";
  if (line.find(drive_c) != std::string::npos) line.erase(line.find(drive_c), drive_c.size());
  EXPECT_NE(page.find(line + "\n"), std::string::npos) << line;
}

// The example service has systemd make the directory its log goes to: the
// program makes no directories, and the run would fail to open the log.
TEST(ExampleUnits, ServiceMakesTheDirectoryOfItsLog) {
  const std::string unit = read_file(std::string(VL_SOURCE_DIR) + "/examples/vlresync.service");
  std::smatch log, logs_dir;
  ASSERT_TRUE(
      std::regex_search(unit, log, std::regex(R"(\nExecStart=\S*vlresync .*--log[ =](\S+))")))
      << unit;
  ASSERT_TRUE(std::regex_search(unit, logs_dir, std::regex(R"(\nLogsDirectory=(\S+))"))) << unit;
  EXPECT_EQ("/var/log/" + logs_dir[1].str(), fs::path(log[1].str()).parent_path().string());
}

}  // namespace
