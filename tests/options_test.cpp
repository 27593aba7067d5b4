// The command line of vlresync: which arguments are options, which name
// the node, and which are refused before anything is opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"

namespace {

// What one call of parse_options left behind: its result, the options it filled in and its message
// for a refusal.
struct Parsed {
  bool ok;
  app::Options options;
  std::string error;
};

// Takes the words by value because argv needs writable characters. The program name goes in before
// any pointer is taken, since an insertion can move the strings and leave the pointers dangling.
Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "vlresync");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  // The closing null pointer is not counted: for -n 1 the count is 3 and argv has 4 entries.
  argv.push_back(nullptr);
  Parsed p;
  p.ok = app::parse_options(int(words.size()), argv.data(), p.options, p.error);
  return p;
}

using Strings = std::vector<std::string>;

TEST(Options, KnownOptionsAndNodes) {
  struct Case {
    Strings args;
    bool dry_run, rebuild, help, version;
    std::string log;
    Strings nodes;
  };
  // A name beginning with '-' is accepted as the log only after "--log=" or behind a path such as
  // "./". Everything after "--" is a node, even "--bogus". No nodes, several nodes and an empty
  // one all parse without error here.
  const Case cases[] = {
      {{"1"}, false, false, false, false, "", {"1"}},
      // The word help asks for the usage; any other word is its first
      // character's node, and after "--" help is node h too.
      {{"help"}, false, false, true, false, "", {}},
      {{"HeLP", "1"}, false, false, true, false, "", {"1"}},
      {{"helper"}, false, false, false, false, "", {"helper"}},
      {{"--", "help"}, false, false, false, false, "", {"help"}},
      {{"--log", "help"}, false, false, false, false, "help", {}},
      {{"-n", "1"}, true, false, false, false, "", {"1"}},
      {{"1", "--dry-run"}, true, false, false, false, "", {"1"}},
      {{"--rebuild-users", "2"}, false, true, false, false, "", {"2"}},
      {{"--log", "a.log", "1"}, false, false, false, false, "a.log", {"1"}},
      {{"--log=-odd", "1"}, false, false, false, false, "-odd", {"1"}},
      {{"--log=--dry-run"}, false, false, false, false, "--dry-run", {}},
      {{"--log", "./-odd", "1"}, false, false, false, false, "./-odd", {"1"}},
      {{"-h"}, false, false, true, false, "", {}},
      {{"-V"}, false, false, false, true, "", {}},
      {{"--", "-1", "--bogus"}, false, false, false, false, "", {"-1", "--bogus"}},
      {{"1", "2"}, false, false, false, false, "", {"1", "2"}},
      {{""}, false, false, false, false, "", {""}},
  };
  for (const Case& k : cases) {
    const Parsed p = parse(k.args);
    const std::string what = k.args.empty() ? "" : k.args[0];
    // A refusal ends the test with its message, as the options would mean nothing after it.
    ASSERT_TRUE(p.ok) << what << ": " << p.error;
    EXPECT_EQ(p.options.dry_run, k.dry_run) << what;
    EXPECT_EQ(p.options.rebuild_users, k.rebuild) << what;
    EXPECT_EQ(p.options.help, k.help) << what;
    EXPECT_EQ(p.options.version, k.version) << what;
    EXPECT_EQ(p.options.log, k.log) << what;
    EXPECT_EQ(p.options.nodes, k.nodes) << what;
  }
}

TEST(Options, RefusedArguments) {
  struct Case {
    Strings args;
    std::string error;
  };
  // Short options cannot be joined, so -nV is refused as a whole, and a flag takes no value, so
  // --dry-run=yes is unknown. A bad option is also found after a node, as in 1 -x.
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"1", "-x"}, "unknown option '-x'"},
      {{"-"}, "unknown option '-'"},
      {{"-nV"}, "unknown option '-nV'"},
      {{"--dry-run=yes"}, "unknown option '--dry-run=yes'"},
      {{"--log"}, "option '--log' needs a file name"},
      {{"--log="}, "option '--log' needs a file name"},
      {{"1", "--log", ""}, "option '--log' needs a file name"},
      // An option after --log is no file name: the run it would start
      // without its dry run is refused.
      {{"--log", "--dry-run", "1"},
       "option '--log' needs a file name, not '--dry-run' (give --log=FILE for a name beginning "
       "with '-')"},
      {{"--log", "-", "1"},
       "option '--log' needs a file name, not '-' (give --log=FILE for a name beginning with "
       "'-')"},
  };
  for (const Case& k : cases) {
    const Parsed p = parse(k.args);
    EXPECT_FALSE(p.ok) << k.error;
    // The whole message is compared, so any change of wording in the parser has to be made here
    // too.
    EXPECT_EQ(p.error, k.error);
  }
}

}  // namespace
