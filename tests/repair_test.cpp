// `vlcdb repair`: key files deleted, cut short or overwritten with garbage
// are rebuilt from the data files, and free chains cut, looped or pointed
// at a live slot are laid anew; afterwards the database checks clean and
// dumps as the undamaged one did, and the old files are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <filesystem>
#include <random>
#include <string>

#include "app/control_schema.h"
#include "engine/layout.h"
#include "platform/dos.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"
#include "tools/sample_content.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Record types are counted from 0; the tests below pair 1 with B1_FILES and 2 with B2_FILES.
std::string key_file(int t) { return control_file_name(t, engine::FileKind::kKey); }

// The order matters: the first test uses the value as an index into its names[].
enum class Damage { Deleted, CutShort, Garbage };

// An ASSERT in a void helper returns from the helper alone, so the calling test runs on with the
// failure recorded. The random bytes come from the caller's generator, which gives successive
// files different garbage.
void damage(const std::string& path, Damage how, std::mt19937& rng) {
  std::string bytes = read_file(path);
  switch (how) {
    case Damage::Deleted:
      fs::remove(path);
      return;
    case Damage::CutShort:
      // Half the length plus 0 to 99 bytes: 1024 bytes become 512 to 611. The result is sure to be
      // shorter for files of more than 198 bytes.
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
  // The fixed seed makes the garbage and the cut lengths the same in every run, so a failure can
  // be repeated.
  std::mt19937 rng(7);
  for (Damage how : {Damage::Deleted, Damage::CutShort, Damage::Garbage}) {
    SCOPED_TRACE(names[int(how)]);
    TempDir dir;
    ASSERT_TRUE(build_board(dir.path(), tools::sample_content(std::time(nullptr))));
    // The dump must be taken before the damage, as it is the reference for the repaired board.
    const RunResult sound = run_vlcdb("dump " + dir.path());
    ASSERT_EQ(sound.status, 0);
    std::string old_bytes[6];
    for (int t = 0; t < 6; ++t) {
      damage(dir.file(key_file(t)), how, rng);
      // Read after the damage, since the backup must hold the file as repair found it. For a
      // deleted file this entry is not compared.
      old_bytes[t] = read_file(dir.file(key_file(t)));
    }
    // Shows that check notices the damage; without this, a repair that did nothing could pass the
    // checks below.
    ASSERT_NE(run_vlcdb("check " + dir.path()).status, 0);

    RunResult r = run_vlcdb("repair " + dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("check: 0 problems in 6 record types\n"), std::string::npos) << r.out;
    EXPECT_EQ(run_vlcdb("check " + dir.path()).status, 0);
    EXPECT_EQ(run_vlcdb("dump " + dir.path()).out, sound.out);
    for (int t = 0; t < 6; ++t) {
      // A deleted key file leaves nothing to keep, so a .BAK is expected for the other two kinds
      // of damage alone.
      const std::string kept = dir.file(key_file(t) + ".BAK");
      EXPECT_EQ(fs::exists(kept), how != Damage::Deleted) << t;
      if (how != Damage::Deleted) {
        EXPECT_EQ(read_file(kept), old_bytes[t]) << t;
      }
    }
    // The program runs on the repaired board as on a sound one.
    RunResult run = run_vlresync(dir.path(), {"1"}, board_env(dir.path()));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Checked again because the run has since worked with the rebuilt keys.
    EXPECT_EQ(run_vlcdb("check " + dir.path()).status, 0);
  }
}

TEST(Repair, OneRecordTypeAloneAndASecondCopyKeptBesideTheFirst) {
  TempDir dir;
  ASSERT_TRUE(build_board(dir.path(), tools::sample_content(std::time(nullptr))));
  const std::string sound = run_vlcdb("dump " + dir.path()).out;
  const std::string users_key = read_file(dir.file(key_file(0)));
  ASSERT_TRUE(write_file(dir.file(key_file(2)), "garbage"));
  // Naming the record type limits the repair to it; the users key file, type 0, stands for the
  // others that must stay as they are.
  RunResult r = run_vlcdb("repair " + dir.path() + " B2_FILES");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir.file(key_file(0))), users_key);  // not touched
  // Equal bytes could also come from a rebuild; the absent .BAK shows that the file was not
  // replaced at all.
  EXPECT_FALSE(fs::exists(dir.file(key_file(0) + ".BAK")));
  EXPECT_EQ(read_file(dir.file(key_file(2) + ".BAK")), "garbage");
  EXPECT_EQ(run_vlcdb("dump " + dir.path()).out, sound);
  // Run again: the sound file it replaces is kept under the next name.
  const std::string rebuilt = read_file(dir.file(key_file(2)));
  // Repair rebuilds a key file even when it is sound, and must not overwrite the earlier backup:
  // .BAK still belongs to the garbage, so this copy goes to .BAK.1.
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
  // The missing key file gives repair something to do, so its absence after both refusals shows
  // that they came before any rebuilding.
  fs::remove(dir.file(key_file(1)));
  {
    // The lock must be gone by the end of this block, or the second case would be refused for the
    // lock and not for the open dictionary.
    dos::RunLock run;
    ASSERT_TRUE(run.try_lock(dir.file(schema::kRunLockName).c_str(), true));
    RunResult r = run_vlcdb("repair " + dir.path());
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("vlcdb repair: another vlresync run or vlcdb holds the run lock"),
              std::string::npos)
        << r.err;
  }
  {
    // The holder reads and denies others nothing, so the refusal comes from repair's own demand
    // for exclusive use.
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
  // With both holders gone the same command succeeds, so the refusals were due to them and not to
  // the missing key file.
  EXPECT_EQ(run_vlcdb("repair " + dir.path()).status, 0);
}

// Data file bytes: the header's free_record, a slot's free_link.
std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  // Little-endian, built from the highest byte down: 2C 01 00 00 gives 0x12C, or 300. The cast to
  // unsigned char keeps bytes from 0x80 up from being sign-extended into the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + std::size_t(i)]);
  return v;
}
// The inverse of get32, low byte first. It overwrites four bytes in place and the length stays, so
// at + 3 must lie within the string.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = static_cast<char>(v >> (8 * i));
}
// The slot length is a 16-bit little-endian number at offset 20 of the file header.
std::size_t slot_length(const std::string& b) {
  return static_cast<unsigned char>(b[20]) | std::size_t(static_cast<unsigned char>(b[21])) << 8;
}
// Position in the file of slot n's free_link, two bytes into the slot.
std::size_t link_at(const std::string& b, std::uint32_t n) {
  return engine::slot::file_offset(n, unsigned(slot_length(b))) + 2;
}
// The free chain from free_record, most recently freed first.
std::vector<std::uint32_t> chain_of(const std::string& b) {
  std::vector<std::uint32_t> out;
  // Link 0 ends the chain. The limit of 100 ends the walk on a looped chain, which then yields its
  // slots repeatedly.
  for (std::uint32_t n = get32(b, 16); n != 0 && out.size() < 100; n = get32(b, link_at(b, n)))
    out.push_back(n);
  return out;
}
// The lowest slot number, from 1, that is not on the free chain: a chain of 5, 3, 1 gives 2. It
// relies on an undamaged chain and on a live slot being there, as the file's end is not looked at.
std::uint32_t first_live(const std::string& b) {
  const std::vector<std::uint32_t> chain = chain_of(b);
  std::uint32_t n = 1;
  while (std::find(chain.begin(), chain.end(), n) != chain.end()) ++n;
  return n;
}

std::string data_file(int t) { return control_file_name(t, engine::FileKind::kData); }

// Three of five held files expired: the run deletes them and their
// recipients, leaving freed slots in the files' and the recipients' data
// files.
void build_board_with_freed_slots(const TempDir& dir) {
  // Slots are filled in this order, so the files are #1 to #5 and their recipients #1 to #9: F1
  // has 1 and 2, F2 has 3, F3 has 4 and 5, F4 has 6 and 7, F5 has 8 and 9. Once F1, F3 and F5
  // expire, files 2 and 4 and recipients 3, 6 and 7 remain. The set damages below depend on these
  // numbers.
  tools::Board b = board_of_users({"ANN", "BOB", "CID"});
  b.files.push_back(held("F1.ZIP", "ANN", day(-5), {"BOB", "CID"}));
  b.files.push_back(held("F2.ZIP", "BOB", day(30), {"ANN"}));
  b.files.push_back(held("F3.ZIP", "CID", day(-5), {"ANN", "BOB"}));
  b.files.push_back(held("F4.ZIP", "ANN", day(30), {"BOB", "CID"}));
  b.files.push_back(held("F5.ZIP", "BOB", day(-5), {"CID", "ANN"}));
  ASSERT_TRUE(build_board(dir.path(), b));
  const RunResult run = run_vlresync(dir.path(), {"1"}, board_env(dir.path()));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // A chain of several slots is needed: with a single one, cutting the head's link would change
  // nothing and no slot would be lost.
  for (int t : {1, 2}) ASSERT_GE(chain_of(read_file(dir.file(data_file(t)))).size(), 3u) << t;
  ASSERT_EQ(run_vlcdb("check " + dir.path()).status, 0);
}

struct ChainDamage {
  const char* name;
  void (*apply)(std::string& bytes);
  // The slot freed first ends the chain and so holds link 0. Closing the loop overwrites that 0;
  // the other damages leave it in place.
  bool first_freed_unknown;  // no freed slot is left with free_link 0
};

// Each function expects sound bytes: the chain is walked while the arguments are worked out,
// before put32 changes anything.
const ChainDamage kChainDamages[] = {
    {"free_record cleared", [](std::string& b) { put32(b, 16, 0); }, false},
    {"the head's link cut", [](std::string& b) { put32(b, link_at(b, chain_of(b)[0]), 0); }, false},
    {"looped back to the head",
     [](std::string& b) {
       const std::vector<std::uint32_t> chain = chain_of(b);
       // The last link was 0 and now leads to the head: 5, 3, 1 becomes 5, 3, 1, 5, 3 and so on
       // without end.
       put32(b, link_at(b, chain.back()), chain.front());
     },
     true},
    {"free_record names a live slot", [](std::string& b) { put32(b, 16, first_live(b)); }, false},
};

TEST(Repair, DamagedFreeChainsAreLaidAnewThroughTheFreedSlots) {
  for (const ChainDamage& d : kChainDamages) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    build_board_with_freed_slots(dir);
    const std::string sound = run_vlcdb("dump " + dir.path()).out;
    // Three entries so that the type number is the index; entry 0 stays unused.
    std::string damaged[3];
    for (int t : {1, 2}) {
      damaged[t] = read_file(dir.file(data_file(t)));
      d.apply(damaged[t]);
      ASSERT_TRUE(write_file(dir.file(data_file(t)), damaged[t]));
    }
    ASSERT_NE(run_vlcdb("check " + dir.path()).status, 0);

    const RunResult r = run_vlcdb("repair " + dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(run_vlcdb("check " + dir.path()).status, 0);
    EXPECT_EQ(run_vlcdb("dump " + dir.path()).out, sound);
    // Not knowing the slot freed first is reported but is no failure: repair has still ended with
    // status 0. The message must also be absent for the damages that leave the 0 link.
    EXPECT_EQ(r.err.find("the slot freed first cannot be told") != std::string::npos,
              d.first_freed_unknown)
        << r.err;
    for (int t : {1, 2}) {
      EXPECT_NE(r.out.find("repair: " + std::string(t == 1 ? "B1_FILES" : "B2_FILES") +
                           ": free chain laid through"),
                std::string::npos)
          << r.out;
      // Here the data file itself is rewritten, so it gets a backup as well, holding the damaged
      // bytes.
      EXPECT_EQ(read_file(dir.file(data_file(t) + ".BAK")), damaged[t]) << t;
      // In slot order, the lowest first.
      const std::vector<std::uint32_t> chain = chain_of(read_file(dir.file(data_file(t))));
      EXPECT_TRUE(std::is_sorted(chain.begin(), chain.end())) << t;
    }
    // The freed slots are reused as before: the program runs clean.
    const RunResult run = run_vlresync(dir.path(), {"1"}, board_env(dir.path()));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run_vlcdb("check " + dir.path()).status, 0);
  }
}

TEST(Repair, FreeLinkNamingAConnectedRecordLeavesTheChainAlone) {
  TempDir dir;
  build_board_with_freed_slots(dir);
  std::string bytes = read_file(dir.file(data_file(1)));
  // A live file with its recipients: its OwnerBlock is not empty.
  const std::uint32_t live = first_live(bytes);
  // The last freed slot now claims slot #2 as the next free one, but #2 still owns a recipient.
  // Unlike a wrong free_record, which leaves the links between the freed slots whole, this makes
  // the slots themselves contradict each other, so repair must decline.
  put32(bytes, link_at(bytes, chain_of(bytes).back()), live);
  ASSERT_TRUE(write_file(dir.file(data_file(1)), bytes));

  const RunResult r = run_vlcdb("repair " + dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("B1_FILES: the freed slots of " + dir.file(data_file(1)) +
                       " cannot be told for certain (slot #" + std::to_string(live)),
            std::string::npos)
      << r.err << r.out;
  EXPECT_EQ(read_file(dir.file(data_file(1))), bytes);
  EXPECT_FALSE(fs::exists(dir.file(data_file(1) + ".BAK")));
  // Which of its records are live is not known either: its keys stay too.
  EXPECT_FALSE(fs::exists(dir.file(key_file(1) + ".BAK")));
  // The refusal covers B1_FILES alone; repair goes on to rebuild the keys of B2_FILES.
  EXPECT_TRUE(fs::exists(dir.file(key_file(2) + ".BAK")));
}

TEST(Repair, SoundBoardWithFreedSlotsIsLeftAsItWas) {
  TempDir dir;
  build_board_with_freed_slots(dir);
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.is_regular_file()) before[e.path().filename().string()] = read_file(e.path().string());
  const RunResult r = run_vlcdb("repair " + dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("free chain"), std::string::npos) << r.out;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file()) continue;
    if (name.size() > 4 && name.find(".BAK") != std::string::npos) {
      // Key files are rebuilt even on a sound board, so their backups are expected. A data file's
      // backup would mean that sound data had been rewritten.
      EXPECT_EQ(name.substr(name.size() - 8), ".KEY.BAK") << name;
      continue;
    }
    // Tested before before[name] is used, since that would insert an empty entry for an unknown
    // file. The comparison below takes in the rebuilt key files, which must come out byte for byte
    // as they were.
    ASSERT_EQ(before.count(name), 1u) << name;
    EXPECT_EQ(read_file(e.path().string()), before[name]) << name;
  }
}

// After the run: B1_FILES #2 owns B2_FILES #3 alone, #4 owns #6 then #7.
// A file's OwnerBlock of its recipients is at slot offset 6 (first) and 10
// (last); a recipient's MemberBlock at 6 (owner), 10 (prev) and 14 (next).
std::size_t at(const std::string& b, std::uint32_t n, std::size_t offset) {
  return engine::slot::file_offset(n, unsigned(slot_length(b))) + offset;
}

struct SetDamage {
  const char* name;
  int type;  // whose data file is damaged
  void (*apply)(std::string& bytes);
  // True where the damage is in the owner's slot, as first and last can be found again from the
  // members' own links. False where a member's link is broken: #7's prev changes from 6 to 3, a
  // member of another owner, so #6 and #7 no longer form one chain.
  bool derivable;
};

const SetDamage kSetDamages[] = {
    {"first and last swapped", 1,
     [](std::string& b) {
       put32(b, at(b, 4, 6), 7);
       put32(b, at(b, 4, 10), 6);
     },
     true},
    {"last cleared", 1, [](std::string& b) { put32(b, at(b, 4, 10), 0); }, true},
    {"an owner made to look empty", 1,
     [](std::string& b) {
       // The set looks empty from the owner's side, while member #3 still names #2 as its owner.
       put32(b, at(b, 2, 6), 0);
       put32(b, at(b, 2, 10), 0);
     },
     true},
    {"first names another owner's member", 1, [](std::string& b) { put32(b, at(b, 2, 6), 6); },
     true},
    {"a member's prev link broken", 2, [](std::string& b) { put32(b, at(b, 7, 10), 3); }, false},
};

TEST(Repair, OwnersFirstAndLastAreLaidFromTheirMembersChain) {
  for (const SetDamage& d : kSetDamages) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    build_board_with_freed_slots(dir);
    const std::string sound = run_vlcdb("dump " + dir.path()).out;
    // Guards the slot numbers written into kSetDamages: if the board is laid out differently, the
    // test stops here and not with a puzzling repair message.
    ASSERT_NE(sound.find("B1_FILES #4 File=\"F4.ZIP\""), std::string::npos) << sound;
    ASSERT_NE(sound.find("first[B2_FILES]=#6 last=#7"), std::string::npos) << sound;
    std::string bytes = read_file(dir.file(data_file(d.type)));
    d.apply(bytes);
    ASSERT_TRUE(write_file(dir.file(data_file(d.type)), bytes));
    ASSERT_NE(run_vlcdb("check " + dir.path()).status, 0);
    // Read after the damage: it holds damaged bytes when type is 1 and sound ones when type is 2.
    // Either way it is what repair finds, to be kept as .BAK or left in place.
    const std::string owners_before = read_file(dir.file(data_file(1)));

    const RunResult r = run_vlcdb("repair " + dir.path());
    if (d.derivable) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      // Each derivable case damages a single owner, hence the count of 1.
      EXPECT_NE(r.out.find("repair: set B1_FILES/B2_FILES: first and last member laid anew in 1 "
                           "owners"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(read_file(dir.file(data_file(1) + ".BAK")), owners_before);
      EXPECT_EQ(run_vlcdb("check " + dir.path()).status, 0);
      EXPECT_EQ(run_vlcdb("dump " + dir.path()).out, sound);
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find("set B1_FILES/B2_FILES: owner #4: the links of its 2 members form no "
                           "single chain; its first and last are left alone"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(read_file(dir.file(data_file(1))), owners_before);
      // The one case that is not derivable damages type 2, so bytes holds the recipients' file
      // here; its broken link must be left as found too.
      EXPECT_EQ(read_file(dir.file(data_file(2))), bytes);
      EXPECT_FALSE(fs::exists(dir.file(data_file(1) + ".BAK")));
    }
  }
}

}  // namespace
