// The program's validation passes and sweep against the restarting scans
// of tests/support/literal_passes: on seeded random boards (names repeated
// and differing in letter case and trailing dots, hosts, members and
// recipients who are no longer users, files expired, missing, without
// recipients, members and recipients without an owner, key chains over
// many pages), both leave the same console, the same message file and the
// same database bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/key_scan.h"
#include "app/sweep.h"
#include "app/users.h"
#include "app/validation.h"
#include "engine/key_index.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/literal_passes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
  return from[rng() % from.size()];
}

// A name as another program may have stored it: in another letter case
// now and then.
std::string vary_case(std::mt19937& rng, std::string name) {
  if (rng() % 4 == 0)
    for (char& c : name)
      if (c >= 'A' && c <= 'Z' && rng() % 2 == 0) c = char(c - 'A' + 'a');
  return name;
}

tools::Board random_board(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> users;
  for (int i = 0; i < 40; ++i) users.push_back("USER" + std::to_string(rng() % 60));
  tools::Board b = board_of_users(users);
  std::vector<std::string> people = users;
  for (int i = 0; i < 12; ++i) people.push_back("GONE" + std::to_string(rng() % 20));
  people.push_back("   ");

  const std::vector<std::string> stems = {"A", "AA", "B", "FILE", "REPORT", "Z"};
  const std::vector<std::string> tails = {".ZIP", ".zip", "", ".", ".ARC", "..", ".Z"};
  const int files = 10 + int(rng() % 40);
  for (int i = 0; i < files; ++i) {
    const std::string name = pick(rng, stems) + std::to_string(rng() % 4) + pick(rng, tails);
    const int offset = int(rng() % 5) - 1;  // -1: expired yesterday
    std::vector<std::string> recipients;
    for (unsigned r = rng() % 4; r > 0; --r)
      recipients.push_back(vary_case(rng, pick(rng, people)));
    tools::BoardFile f = held(name, pick(rng, users), day(offset), recipients);
    f.on_disk = rng() % 4 != 0;
    b.files.push_back(f);
  }
  const int groups = 5 + int(rng() % 25);
  for (int i = 0; i < groups; ++i) {
    tools::BoardGroup g;
    g.name = "GROUP" + std::to_string(i);
    g.host = rng() % 6 == 0 ? std::string() : vary_case(rng, pick(rng, people));
    for (unsigned m = rng() % 5; m > 0; --m) g.members.push_back(vary_case(rng, pick(rng, people)));
    b.groups.push_back(g);
  }
  for (unsigned i = rng() % 4; i > 0; --i) b.orphan_members.push_back(pick(rng, people));
  for (unsigned i = rng() % 4; i > 0; --i) b.orphan_recipients.push_back(pick(rng, people));
  return b;
}

// Every file of the board directory and of its held-files directory, by
// name, with the message file's times masked.
std::map<std::string, std::string> board_bytes(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = fs::relative(e.path(), dir).string();
    std::string bytes = read_file(e.path().string());
    if (name.rfind("VMESSAGE", 0) == 0) {
      std::vector<Notice> notices = parse_notices(bytes);
      bytes.clear();
      for (Notice& n : notices)
        bytes += n.code + "|" + n.first + "|" + n.second + "|" + n.date + "|" + n.file + "|" +
                 n.text1 + "|" + n.text2 + "\n";
    }
    files[name] = bytes;
  }
  return files;
}

struct Outcome {
  std::string out, err;
  std::map<std::string, std::string> files;
};

// The board built in a fresh directory and the four passes run on it in
// this process by `passes`.
Outcome run_passes(const tools::Board& board, const std::function<void()>& passes) {
  TempDir dir;
  Outcome o;
  if (!build_board(dir.path(), board)) return o;
  {
    OpenBoard open(dir.path());
    if (!open.is_open()) return o;
    const Console c = capture_console(passes);
    o.out = c.out;
    o.err = c.err;
  }
  o.files = board_bytes(dir.path());
  return o;
}

void program_passes() {
  app::validate_group_hosts();
  app::validate_group_members();
  app::validate_file_recipients();
  app::sweep_held_files();
}

// The restarting scans over the engine walking its key chains page by page:
// the algorithms as they stand, at both levels.
void literal_passes() {
  engine::key_index_enable(false);
  literal::validate_group_hosts();
  literal::validate_group_members();
  literal::validate_file_recipients();
  literal::sweep_held_files();
  engine::key_index_enable(true);
}

void expect_same(const tools::Board& board, const std::string& what) {
  const Outcome fast = run_passes(board, program_passes);
  const Outcome reference = run_passes(board, literal_passes);
  ASSERT_FALSE(reference.out.empty()) << what;
  EXPECT_EQ(fast.out, reference.out) << what;
  EXPECT_EQ(fast.err, reference.err) << what;
  EXPECT_EQ(fast.files.size(), reference.files.size()) << what;
  for (const auto& [name, bytes] : reference.files) {
    const auto it = fast.files.find(name);
    EXPECT_TRUE(it != fast.files.end() && it->second == bytes) << what << ": " << name;
  }
}

// The scan's record of the records it met: each number new once, until
// cleared, whether it falls among the bits or beyond them.
TEST(ScanIdentity, TheRecordsMetAreEachNewOnce) {
  app::KeyScan::Seen seen;
  const RecordNumber numbers[] = {
      1, 64, 63, 1000000, RecordNumber(1) << 22, 0xFFFFFFFFu, (RecordNumber(1) << 22) - 1};
  for (RecordNumber n : numbers) EXPECT_TRUE(seen.insert(n)) << n;
  for (RecordNumber n : numbers) EXPECT_FALSE(seen.insert(n)) << n;
  EXPECT_TRUE(seen.insert(2));
  seen.clear();
  for (RecordNumber n : numbers) EXPECT_TRUE(seen.insert(n)) << n;
}

TEST(ScanIdentity, RandomBoardsGiveTheSameRunAsRestartingScans) {
  for (unsigned seed = 1; seed <= 40; ++seed)
    expect_same(random_board(seed), "seed " + std::to_string(seed));
}

// The users table freshened (and, when the USERS file no longer matches
// it, rebuilt) from a large USERS file of repeated and case-varied names,
// level-0 records, changed levels and new users at the end: with the key
// index and with the walk, the same console and the same bytes.
TEST(ScanIdentity, FreshenAndRebuildWithTheIndexGiveTheSameTable) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    tools::Board b;
    const bool rebuild = seed % 2 == 0;
    for (int i = 0; i < 1500; ++i) {
      tools::BoardUser u;
      // Repeated names send the freshen to the rebuild.
      const unsigned number = rebuild ? unsigned(rng() % 1200) : unsigned(i) * 7919u % 100000u;
      u.name = vary_case(rng, "USER" + std::to_string(number));
      u.level = rng() % 30 == 0 ? 0 : static_cast<unsigned char>(1 + rng() % 200);
      u.level_date = std::to_string(10 + rng() % 80) + "0101";
      u.activity_date = rng() % 3 == 0 ? "791231" : "200101";
      u.in_table = i < 1400;
      if (u.activity_date == "791231" && rng() % 2 == 0) u.table_level = 1 + int(rng() % 200);
      if (!u.in_table) u.activity_date = "791231";
      b.users.push_back(u);
    }
    const std::time_t now = std::time(nullptr);
    b.users_mtime = now - 60;
    b.table_mtime = now - 2 * 24 * 3600;
    std::map<std::string, std::string> bytes[2];
    std::string out[2];
    for (int side = 0; side < 2; ++side) {
      TempDir dir;
      ASSERT_TRUE(build_board(dir.path(), b));
      engine::key_index_enable(side == 0);
      {
        InDirectory in(dir.path());
        const std::string users = dir.file("BBS/USERS");
        out[side] = capture_console([&] { app::freshen_users(users.c_str()); }).out;
      }
      engine::key_index_enable(true);
      bytes[side] = board_bytes(dir.path());
    }
    EXPECT_NE(out[0].find(rebuild ? "Rebuilding" : "Total Users Updated"), std::string::npos)
        << "seed " << seed << ": " << out[0];
    EXPECT_EQ(out[0], out[1]) << "seed " << seed;
    EXPECT_TRUE(bytes[0] == bytes[1]) << "seed " << seed;
  }
}

}  // namespace
