// The pager on its own, over real files in a temporary directory: held
// writes and reads through the frames, the commit, the rollback of a failed
// or interrupted transaction from its journal (every write of a commit cut
// in turn), the journal held by a live pager, deletions and appends after
// a commit, a damaged journal, and which clean frame goes when a block
// needs one.
#include "engine/pager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/journal_format.h"
#include "platform/dos.h"
#include "tests/doubles/fault_seam.h"
#include "tests/doubles/power_loss_env.h"
#include "tests/support/temp_dir.h"

namespace {

using dos::fault::Op;
using engine::Pager;
using testing_support::TempDir;

constexpr const char* kJournal = "VL01JRNL.JNL";
constexpr const char* kKept = "VL01APND.PND";  // appends waiting for delivery

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that differ from block to block and from file to file.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 31 + seed * 7 + i / 4096) & 0xFF);
  return s;
}

class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dos::fault::reset();
    ASSERT_FALSE(dir_.path().empty());
    spit(dir_.file("VL010000.DAT"), pattern(24 * 4096 + 100, 1));
    spit(dir_.file("VL010000.KEY"), pattern(32 + 40 * 512, 2));
    before_dat_ = slurp(dir_.file("VL010000.DAT"));
    before_key_ = slurp(dir_.file("VL010000.KEY"));
  }
  void TearDown() override {
    close_files();
    pager_.close();
    dos::fault::reset();
  }

  std::string path(const char* name) const { return dir_.dos_dir() + name; }

  void open_pager(std::size_t budget = 1u << 20) {
    ASSERT_TRUE(pager_.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4, budget));
  }
  // Files 0 and 1 attached; false when one does not open.
  bool try_attach_both() {
    for (int i = 0; i < 2; ++i) {
      const char* name = i == 0 ? "VL010000.DAT" : "VL010000.KEY";
      handles_[i] = dos::open_file(path(name).c_str(), dos::kReadWrite);
      if (handles_[i] == dos::kNoHandle || !pager_.attach(i, handles_[i], name)) return false;
    }
    return true;
  }
  void attach_both() { ASSERT_TRUE(try_attach_both()); }
  void close_files() {
    for (dos::Handle& h : handles_) {
      if (h != dos::kNoHandle) dos::close_file(h);
      h = dos::kNoHandle;
    }
  }
  // A transaction of every kind of change: overwrites in both files, the
  // data file grown, a new file created and written.  Among the overwrites,
  // whole blocks that are not read in first (zeros over other bytes, and a
  // copy of the block with one byte changed), bytes written over the same
  // bytes, and pieces of a block changed after it was spilled.  False at
  // the first change refused.
  bool apply_changes() {
    const std::string zeros(4096, '\0');
    std::string nearly = before_dat_.substr(4 * 4096, 4096);
    nearly[1000] = char(nearly[1000] ^ 0x5A);
    bool ok = pager_.write(0, 3 * 4096, zeros.data(), zeros.size()) &&
              pager_.write(0, 4 * 4096, nearly.data(), nearly.size()) &&
              pager_.write(1, 32 + 512, before_key_.data() + 32 + 512, 512);
    ok = ok && pager_.write(0, 10, "overwrite", 9);
    // More blocks than a small budget holds.
    for (std::uint32_t b = 1; ok && b < 24; ++b) ok = pager_.write(0, b * 4096 + 7, "changed", 7);
    ok = ok && pager_.write(0, 5000, std::string(3000, 'x').data(), 3000);
    const std::string grow(2048, '\0');
    ok = ok && pager_.write(0, std::uint32_t(before_dat_.size()), grow.data(), grow.size());
    for (std::uint32_t p = 0; ok && p < 40; p += 3)
      ok = pager_.write(1, 32 + p * 512, std::string(512, char('a' + p % 26)).data(), 512);
    // Blocks written early by a small budget's spills, changed again.
    for (std::uint32_t b = 1; ok && b < 24; b += 5)
      ok = pager_.write(0, b * 4096 + 3000, "again", 5);
    if (!ok) return false;
    handles_[2] = pager_.create(2, path("VL010001.DAT").c_str(), "VL010001.DAT");
    return handles_[2] != dos::kNoHandle && pager_.write(2, 0, std::string(32, 'h').data(), 32);
  }
  void change_everything() { ASSERT_TRUE(apply_changes()); }
  void expect_as_before() {
    EXPECT_EQ(slurp(dir_.file("VL010000.DAT")), before_dat_);
    EXPECT_EQ(slurp(dir_.file("VL010000.KEY")), before_key_);
    // A file created but killed before the journal knew it is left empty
    // at most, which the engine takes for absent.
    EXPECT_TRUE(!std::filesystem::exists(dir_.file("VL010001.DAT")) ||
                std::filesystem::file_size(dir_.file("VL010001.DAT")) == 0);
    EXPECT_FALSE(std::filesystem::exists(dir_.file(kJournal)));
  }

  TempDir dir_;
  Pager pager_;
  dos::Handle handles_[4] = {};
  std::string before_dat_, before_key_;
};

TEST_F(PagerTest, HeldWritesAreReadBackAndReachTheFileOnlyAtTheCommit) {
  open_pager();
  attach_both();
  ASSERT_TRUE(pager_.write(0, 4090, "across a block", 14));
  ASSERT_TRUE(pager_.write(0, std::uint32_t(before_dat_.size()), "tail", 4));
  char back[14];
  EXPECT_EQ(pager_.read(0, 4090, back, sizeof back), 14);
  EXPECT_EQ(std::string(back, 14), "across a block");
  EXPECT_EQ(pager_.length(0), long(before_dat_.size() + 4));
  // Past the end the read comes short, as a file's would.
  char end[8];
  EXPECT_EQ(pager_.read(0, std::uint32_t(before_dat_.size() + 2), end, sizeof end), 2);
  EXPECT_EQ(slurp(dir_.file("VL010000.DAT")), before_dat_);

  ASSERT_TRUE(pager_.commit());
  std::string expected = before_dat_ + "tail";
  expected.replace(4090, 14, "across a block");
  EXPECT_EQ(slurp(dir_.file("VL010000.DAT")), expected);
  EXPECT_FALSE(std::filesystem::exists(dir_.file(kJournal)));
}

TEST_F(PagerTest, ABlockReadOnceIsServedFromMemory) {
  open_pager();
  attach_both();
  char page[512];
  ASSERT_EQ(pager_.read(1, 32 + 7 * 512, page, sizeof page), 512);
  EXPECT_EQ(std::string(page, 512), before_key_.substr(32 + 7 * 512, 512));
  const long reads = dos::fault::calls(Op::Read);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(pager_.read(1, 32 + 7 * 512 + 8, page, 500), 500);
  EXPECT_EQ(dos::fault::calls(Op::Read), reads);
}

// Every change of the transaction undone, whether it was held, spilled to
// the files early (a small budget), or only created a file.
TEST_F(PagerTest, RollbackRestoresEveryFileByteForByte) {
  for (std::size_t budget : {std::size_t(1) << 20, std::size_t(16 * 4096)}) {
    SCOPED_TRACE(budget);
    open_pager(budget);
    attach_both();
    change_everything();
    if (budget < (1u << 20)) {
      EXPECT_GT(pager_.TEST_counters().spills, 0u);
    }
    pager_.fail();
    EXPECT_FALSE(pager_.commit());
    close_files();
    EXPECT_TRUE(pager_.rollback());
    expect_as_before();
    pager_.close();
  }
}

// A run killed anywhere in a transaction: every write it makes, from the
// early spills of a small budget to the last of the commit, cut in turn
// (the files hold what came before the cut), then the next open's recovery
// brings back the files of the last commit.
TEST_F(PagerTest, ATransactionCutAtAnyWriteRecoversToTheLastCommit) {
  for (std::size_t budget : {std::size_t(1) << 20, std::size_t(16 * 4096)}) {
    // How many writes the whole transaction makes.
    open_pager(budget);
    attach_both();
    dos::fault::reset();
    change_everything();
    ASSERT_TRUE(pager_.commit());
    const long writes = dos::fault::calls(Op::Write);
    ASSERT_GT(writes, 3);
    close_files();
    pager_.close();

    for (long cut = 1; cut <= writes; ++cut) {
      SCOPED_TRACE("budget " + std::to_string(budget) + ", write " + std::to_string(cut) +
                   " fails");
      spit(dir_.file("VL010000.DAT"), before_dat_);
      spit(dir_.file("VL010000.KEY"), before_key_);
      std::filesystem::remove(dir_.file("VL010001.DAT"));
      open_pager(budget);
      attach_both();
      dos::fault::reset();
      dos::fault::arm(Op::Write, int(cut), dos::kErrDiskFull);
      const bool done = apply_changes() && pager_.commit();
      EXPECT_FALSE(done);
      // Killed here: nothing more is done by this pager.
      close_files();
      pager_.close();
      dos::fault::reset();

      Pager next;
      ASSERT_TRUE(next.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4));
      const Pager::Recovery r = next.recover();
      EXPECT_TRUE(r == Pager::Recovery::RolledBack || r == Pager::Recovery::None);
      expect_as_before();
    }
  }
}

// Power lost at any file call of a transaction and its commit (every write
// not synced by then gone, new names not synced gone): after the next
// open's recovery the files are those of the last commit or those of this
// one, never a mixture.
TEST_F(PagerTest, APowerLossAnywhereLeavesTheLastCommitOrThisOne) {
  // A small budget: the transaction spills early, then commits the rest.
  for (std::size_t budget : {std::size_t(16 * 4096)}) {
    auto fresh = [&] {
      spit(dir_.file("VL010000.DAT"), before_dat_);
      spit(dir_.file("VL010000.KEY"), before_key_);
      std::filesystem::remove(dir_.file("VL010001.DAT"));
    };
    auto run = [&] {
      const bool done = pager_.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4, budget) &&
                        try_attach_both() && apply_changes() && pager_.commit();
      close_files();
      pager_.close();
      return done;
    };
    doubles::PowerLossEnv count;
    {
      dos::ScopedEnv use(count);
      ASSERT_TRUE(run());
    }
    const long total = count.calls();
    const std::string after_dat = slurp(dir_.file("VL010000.DAT"));
    const std::string after_key = slurp(dir_.file("VL010000.KEY"));
    const std::string after_new = slurp(dir_.file("VL010001.DAT"));

    for (long n = 1; n <= total; ++n) {
      SCOPED_TRACE("budget " + std::to_string(budget) + ", power lost at call " +
                   std::to_string(n));
      fresh();
      doubles::PowerLossEnv cut;
      cut.cut_at(n);
      {
        dos::ScopedEnv use(cut);
        run();
      }
      cut.restore();
      Pager next;
      ASSERT_TRUE(next.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4));
      ASSERT_NE(next.recover(), Pager::Recovery::Failed);
      next.close();
      const std::string dat = slurp(dir_.file("VL010000.DAT"));
      if (dat == before_dat_) {
        expect_as_before();
      } else {
        EXPECT_EQ(dat, after_dat);
        EXPECT_EQ(slurp(dir_.file("VL010000.KEY")), after_key);
        EXPECT_EQ(slurp(dir_.file("VL010001.DAT")), after_new);
      }
    }
  }
}

// The journal keeps the original bytes of the 64-byte pieces that the
// transaction changed, not of whole blocks: a few bytes changed in each of
// many blocks journal a piece or two a block, and bytes written over the
// same bytes none.  (The tests above undo such transactions.)
TEST_F(PagerTest, OnlyThePiecesAWriteChangesAreJournaled) {
  open_pager();
  attach_both();
  ASSERT_TRUE(pager_.write(1, 32 + 3 * 512, before_key_.data() + 32 + 3 * 512, 512));
  std::string expected = before_dat_;
  for (std::uint32_t b = 0; b < 24; ++b) {
    ASSERT_TRUE(pager_.write(0, b * 4096 + 60, "crosses", 7));  // two pieces a block
    expected.replace(b * 4096 + 60, 7, "crosses");
  }
  ASSERT_TRUE(pager_.commit());
  const std::uint64_t bytes = pager_.TEST_counters().journal_bytes;
  const std::uint64_t record = engine::journal::kHeadSize + engine::journal::kSumSize;
  EXPECT_GE(bytes, 24 * (record + 128));
  EXPECT_LE(bytes, 24 * (record + 128) + 2 * (record + 16));  // and the file records
  EXPECT_EQ(slurp(dir_.file("VL010000.DAT")), expected);
  EXPECT_EQ(slurp(dir_.file("VL010000.KEY")), before_key_);
}

// What one transaction journaled says nothing of the next: the same
// pieces changed again, spilled early by a small budget, are journaled
// again, and the rollback gives back the first commit's bytes.
TEST_F(PagerTest, TheNextTransactionJournalsThePiecesItChangesAgain) {
  open_pager(16 * 4096);
  attach_both();
  std::string committed = before_dat_;
  for (std::uint32_t b = 0; b < 24; ++b) {
    ASSERT_TRUE(pager_.write(0, b * 4096 + 60, "first", 5));
    committed.replace(b * 4096 + 60, 5, "first");
  }
  ASSERT_TRUE(pager_.commit());
  for (std::uint32_t b = 0; b < 24; ++b) ASSERT_TRUE(pager_.write(0, b * 4096 + 60, "again", 5));
  EXPECT_GT(pager_.TEST_counters().spills, 0u);
  pager_.fail();
  EXPECT_FALSE(pager_.commit());
  close_files();
  EXPECT_TRUE(pager_.rollback());
  EXPECT_EQ(slurp(dir_.file("VL010000.DAT")), committed);
  EXPECT_EQ(slurp(dir_.file("VL010000.KEY")), before_key_);
}

TEST_F(PagerTest, AJournalHeldByALiveTaskIsLeftAlone) {
  open_pager(16 * 4096);
  attach_both();
  change_everything();
  ASSERT_TRUE(pager_.TEST_journal_open());
  const std::string journal = slurp(dir_.file(kJournal));

  Pager other;
  ASSERT_TRUE(other.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4));
  EXPECT_EQ(other.recover(), Pager::Recovery::Busy);
  EXPECT_EQ(slurp(dir_.file(kJournal)), journal);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("VL010001.DAT")));

  ASSERT_TRUE(pager_.commit());
  EXPECT_EQ(other.recover(), Pager::Recovery::None);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("VL010001.DAT")));
}

// A file to delete goes only with a commit that completed: cut before the
// commit point it stays and the change is undone; cut after it the change
// stands and the deletion is done (by the next recovery if need be).  A
// deletion that fails stays pending with the journal, and the next
// recovery makes it.
TEST_F(PagerTest, DeletionsAfterACommitAreFinishedOrNeverStarted) {
  struct Case {
    const char* what;
    Op op;
    int nth;  // counted from the commit's start
    bool committed;
    bool deleted;
  };
  const Case cases[] = {
      {"no fault", Op::Count, 0, true, true},
      {"journal sync fails", Op::Sync, 1, false, false},
      {"file sync fails", Op::Sync, 2, false, false},
      // Kept pending with the journal: the next recovery deletes it.
      {"the deletion itself fails", Op::Delete, 1, true, true},
      {"the journal's removal fails", Op::Delete, 2, true, true},
      {"the journal's name does not reach the disk", Op::SyncDir, 1, false, false},
      {"the deletion does not reach the disk", Op::SyncDir, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spit(dir_.file("VL010000.DAT"), before_dat_);
    spit(dir_.file("HELD.ZIP"), "held");
    open_pager();
    attach_both();
    ASSERT_TRUE(pager_.write(0, 100, "gone", 4));
    ASSERT_TRUE(pager_.delete_after_commit(dir_.file("HELD.ZIP").c_str()));
    dos::fault::reset();
    if (c.op != Op::Count) dos::fault::arm(c.op, c.nth, dos::kErrWriteFault);
    pager_.commit();
    close_files();
    pager_.close();
    dos::fault::reset();

    Pager next;
    ASSERT_TRUE(next.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4));
    next.recover();
    EXPECT_EQ(!std::filesystem::exists(dir_.file("HELD.ZIP")), c.deleted);
    const std::string dat = slurp(dir_.file("VL010000.DAT"));
    EXPECT_EQ(dat.substr(100, 4) == "gone", c.committed);
    EXPECT_FALSE(std::filesystem::exists(dir_.file(kJournal)));
  }
}

// The list of files to delete takes engine::kPagerPendingMax of them; the next is
// refused until a commit, which deletes them all, empties it.
TEST_F(PagerTest, AFullDeletionListIsEmptiedByTheCommit) {
  const std::filesystem::path held = dir_.file("HELD");
  std::filesystem::create_directory(held);
  auto path_of = [&](int i) { return (held / ("F" + std::to_string(i) + ".ZIP")).string(); };
  for (int i = 0; i <= engine::kPagerPendingMax; ++i) spit(path_of(i), "held");
  open_pager();
  attach_both();
  for (int i = 0; i < engine::kPagerPendingMax; ++i)
    ASSERT_TRUE(pager_.delete_after_commit(path_of(i).c_str())) << i;
  EXPECT_FALSE(pager_.delete_after_commit(path_of(engine::kPagerPendingMax).c_str()));
  ASSERT_TRUE(pager_.commit());
  for (int i = 0; i < engine::kPagerPendingMax; ++i)
    ASSERT_FALSE(std::filesystem::exists(path_of(i))) << i;
  EXPECT_TRUE(std::filesystem::exists(path_of(engine::kPagerPendingMax)));
  ASSERT_TRUE(pager_.delete_after_commit(path_of(engine::kPagerPendingMax).c_str()));
  ASSERT_TRUE(pager_.commit());
  EXPECT_FALSE(std::filesystem::exists(path_of(engine::kPagerPendingMax)));
  close_files();
}

// Power lost anywhere in a commit with many files to delete, on a file
// system that keeps each deletion at once: before the commit point every
// file stays and the change is undone; after it, whatever files are gone by
// then and in whatever order they went (some taken out of turn, as
// deletions carried out side by side leave them), the next open deletes
// the rest and the change stands.
TEST_F(PagerTest, DeletionsCutShortInAnyOrderAreFinishedByTheNextOpen) {
  constexpr int kFiles = 40;
  const std::filesystem::path held = dir_.file("HELD");
  std::filesystem::create_directory(held);
  auto held_path = [&](int i) { return (held / ("F" + std::to_string(i) + ".ZIP")).string(); };
  auto fresh = [&] {
    spit(dir_.file("VL010000.DAT"), before_dat_);
    for (int i = 0; i < kFiles; ++i) spit(held_path(i), "held " + std::to_string(i));
  };
  auto run = [&] {
    bool done = pager_.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4) && try_attach_both() &&
                pager_.write(0, 100, "gone", 4);
    for (int i = 0; done && i < kFiles; ++i)
      done = pager_.delete_after_commit(held_path(i).c_str());
    done = done && pager_.commit();
    close_files();
    pager_.close();
    return done;
  };
  auto files_gone = [&] {
    int gone = 0;
    for (int i = 0; i < kFiles; ++i) gone += std::filesystem::exists(held_path(i)) ? 0 : 1;
    return gone;
  };
  fresh();
  doubles::PowerLossEnv count(dos::current_env(), doubles::PowerLossEnv::Names::AtOnce);
  {
    dos::ScopedEnv use(count);
    ASSERT_TRUE(run());
  }
  ASSERT_EQ(files_gone(), kFiles);
  const long total = count.calls();

  int cut_among_deletions = 0;
  for (long n = 1; n <= total; ++n) {
    SCOPED_TRACE("power lost at call " + std::to_string(n) + " of " + std::to_string(total));
    fresh();
    doubles::PowerLossEnv cut(dos::current_env(), doubles::PowerLossEnv::Names::AtOnce);
    cut.cut_at(n);
    {
      dos::ScopedEnv use(cut);
      run();
    }
    cut.restore();
    const int gone = files_gone();
    if (gone > 0 && gone < kFiles) {
      ++cut_among_deletions;
      for (int i = kFiles - 1; i >= 0; i -= 3) std::filesystem::remove(held_path(i));
    }
    Pager next;
    ASSERT_TRUE(next.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4));
    ASSERT_NE(next.recover(), Pager::Recovery::Failed);
    next.close();
    const bool committed = slurp(dir_.file("VL010000.DAT")).substr(100, 4) == "gone";
    EXPECT_EQ(files_gone(), committed ? kFiles : 0);
    if (!committed) {
      EXPECT_EQ(gone, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.file(kJournal)));
  }
  EXPECT_GE(cut_among_deletions, kFiles - 1);
}

// A journal whose tail was never synced (cut, or garbage behind the good
// records) is rolled back as far as its good records go; records naming a
// file outside the database are not acted upon.
TEST_F(PagerTest, ADamagedJournalIsUndoneOnlyAsFarAsItsGoodRecords) {
  open_pager(16 * 4096);
  attach_both();
  change_everything();
  ASSERT_GT(pager_.TEST_counters().spills, 0u);
  close_files();
  pager_.close();  // killed with the transaction open
  std::string journal = slurp(dir_.file(kJournal));
  ASSERT_GT(journal.size(), 8u);

  // Garbage after the good records: ignored.
  spit(dir_.file(kJournal), journal + std::string(300, '\x5A'));
  Pager next;
  ASSERT_TRUE(next.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4));
  EXPECT_EQ(next.recover(), Pager::Recovery::RolledBack);
  expect_as_before();

  // A record renamed to a file beside the database (its checksum no
  // longer good: the journal's tail from there): not touched.
  spit(dir_.file("OTHER.TXT"), "other");
  std::string renamed = journal;
  for (std::size_t at = renamed.find("VL010000.KEY"); at != std::string::npos;
       at = renamed.find("VL010000.KEY", at + 1))
    renamed.replace(at, 12, std::string("../OTHER.TXT"));
  spit(dir_.file(kJournal), renamed);
  EXPECT_NE(next.recover(), Pager::Recovery::Busy);
  EXPECT_EQ(slurp(dir_.file("OTHER.TXT")), "other");
  EXPECT_FALSE(std::filesystem::exists(dir_.file(kJournal)));
}

// Journals of the earlier forms are rolled back as well: "VLJRNL01", each
// record summed byte by byte, and "VLJRNL02", summed as now; neither holds
// the files' times (their file records have no payload), so the bytes and
// lengths go back.  Records summed the other way than
// their journal's magic says are not good records.
TEST_F(PagerTest, AJournalOfTheEarlierFormIsStillRolledBack) {
  open_pager(16 * 4096);
  attach_both();
  change_everything();
  close_files();
  pager_.close();  // killed with the transaction open
  const std::string journal = slurp(dir_.file(kJournal));
  ASSERT_EQ(journal.substr(0, 8), "VLJRNL04");
  auto bytewise = [](const std::string& j, std::size_t at, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ std::uint8_t(j[at + i])) * 16777619u;
    return h;
  };
  auto wordwise = [](const std::string& j, std::size_t at, std::size_t n) {
    return engine::journal_record_sum(reinterpret_cast<const unsigned char*>(j.data() + at), n);
  };
  // The journal as an earlier version wrote it: file records without
  // their times, each record summed the given way.
  auto earlier = [&](const char* magic, auto sum) {
    std::string j = magic;
    for (std::size_t at = 8; at + 28 <= journal.size();) {
      const std::size_t len = std::uint8_t(journal[at + 2]) | std::uint8_t(journal[at + 3]) << 8;
      std::string record = journal.substr(at, 24 + len);
      at += 24 + len + 4;
      if (record[0] == 'F') {
        record.resize(24);
        record[2] = record[3] = '\0';
        record[20] = char(record[20] & 1);  // created, and no time
      }
      const std::uint32_t h = sum(record, 0, record.size());
      for (int k = 0; k < 4; ++k) record += char(h >> (8 * k));
      j += record;
    }
    return j;
  };
  const std::string changed_dat = slurp(dir_.file("VL010000.DAT"));
  const std::string changed_key = slurp(dir_.file("VL010000.KEY"));

  spit(dir_.file(kJournal), earlier("VLJRNL02", bytewise));  // sums of the other form
  Pager next;
  ASSERT_TRUE(next.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4));
  next.recover();
  EXPECT_TRUE(slurp(dir_.file("VL010000.DAT")) == changed_dat);

  for (const auto& [magic, journal_of] : {std::pair{"VLJRNL01", earlier("VLJRNL01", bytewise)},
                                          std::pair{"VLJRNL02", earlier("VLJRNL02", wordwise)}}) {
    SCOPED_TRACE(magic);
    spit(dir_.file("VL010000.DAT"), changed_dat);
    spit(dir_.file("VL010000.KEY"), changed_key);
    spit(dir_.file(kJournal), journal_of);
    EXPECT_EQ(next.recover(), Pager::Recovery::RolledBack);
    expect_as_before();
    EXPECT_FALSE(std::filesystem::exists(dir_.file(kJournal)));
  }
}

// A directory that cannot be synced before the commit point (the journal's
// name, the names of files the transaction created) fails the commit with
// the error of the sync, and the rollback gives back every file.  One that
// fails in the rollback leaves the journal for the next recovery, which
// finishes the rollback.
TEST_F(PagerTest, AFailingDirectorySyncFailsTheCommitAndIsRolledBack) {
  open_pager();
  attach_both();
  dos::fault::reset();
  change_everything();
  ASSERT_TRUE(pager_.commit());
  const long syncs = dos::fault::calls(Op::SyncDir);
  ASSERT_EQ(syncs, 2);  // the journal's name, the created file's
  close_files();
  pager_.close();

  for (long n = 1; n <= syncs; ++n) {
    for (const bool rollback_fails : {false, true}) {
      SCOPED_TRACE("directory sync " + std::to_string(n) +
                   (rollback_fails ? " fails, and the rollback's" : " fails"));
      spit(dir_.file("VL010000.DAT"), before_dat_);
      spit(dir_.file("VL010000.KEY"), before_key_);
      std::filesystem::remove(dir_.file("VL010001.DAT"));
      open_pager();
      attach_both();
      dos::fault::reset();
      dos::fault::arm(Op::SyncDir, n, dos::kErrWriteFault);
      change_everything();
      dos::set_last_error(0);
      EXPECT_FALSE(pager_.commit());
      EXPECT_EQ(dos::last_error(), dos::kErrWriteFault);
      close_files();
      if (rollback_fails) {
        dos::fault::arm(Op::SyncDir, 1, dos::kErrWriteFault);
        EXPECT_FALSE(pager_.rollback());
        EXPECT_TRUE(std::filesystem::exists(dir_.file(kJournal)));
        pager_.close();
        dos::fault::reset();
        Pager next;
        ASSERT_TRUE(next.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4));
        EXPECT_EQ(next.recover(), Pager::Recovery::RolledBack);
      } else {
        EXPECT_TRUE(pager_.rollback());
        pager_.close();
      }
      expect_as_before();
    }
  }
}

TEST_F(PagerTest, AFailedJournalWriteFailsTheTransactionAndLeavesTheFiles) {
  open_pager(16 * 4096);
  attach_both();
  ASSERT_TRUE(pager_.write(0, 0, "x", 1));
  dos::fault::arm(Op::Write, 1, dos::kErrDiskFull);  // the journal's first write
  EXPECT_FALSE(pager_.commit());
  EXPECT_EQ(dos::last_error(), dos::kErrDiskFull);
  close_files();
  EXPECT_TRUE(pager_.rollback());
  expect_as_before();
}

// Bytes appended to a file beside the database after a commit: cut at
// every file call of the transaction (the process killed there, or the
// power lost), the next recovery leaves either the last commit with the
// message file as it was, or this commit with the bytes in the file
// exactly once, whatever part of them had reached it.
TEST_F(PagerTest, AppendsAfterACommitReachTheFileExactlyOnce) {
  const std::string old_lines = "an older line\r\n";
  const std::string appended = pattern(5000, 9) + "\r\n";  // two journal records
  auto fresh = [&] {
    spit(dir_.file("VL010000.DAT"), before_dat_);
    spit(dir_.file("VL010000.KEY"), before_key_);
    spit(dir_.file("HELD.ZIP"), "held");
    spit(dir_.file("VMESSAGE.1"), old_lines);
    std::filesystem::remove(dir_.file("VMESSAGE.2"));
  };
  auto run = [&] {
    bool done = pager_.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4) && try_attach_both() &&
                pager_.write(0, 100, "gone", 4) &&
                pager_.delete_after_commit(dir_.file("HELD.ZIP").c_str()) &&
                pager_.append_after_commit("VMESSAGE.1", appended.data(), 3000) &&
                pager_.append_after_commit("VMESSAGE.1", appended.data() + 3000, 2002) &&
                pager_.append_after_commit("VMESSAGE.2", "new\r\n", 5) && pager_.commit();
    done = done && pager_.after_commit_error() == 0;
    close_files();
    pager_.close();
    return done;
  };
  fresh();
  doubles::PowerLossEnv count;
  {
    dos::ScopedEnv use(count);
    ASSERT_TRUE(run());
  }
  const long total = count.calls();
  ASSERT_EQ(slurp(dir_.file("VMESSAGE.1")), old_lines + appended);
  ASSERT_EQ(slurp(dir_.file("VMESSAGE.2")), "new\r\n");

  std::string committed_journal;  // one left with its appends still to do
  std::string committed_kept;     // and the pending file beside it
  // Power lost with grown lengths: a file keeps the length it grew to,
  // without the data (NULs), which must never stay in the message file.
  enum class Cut { Killed, Power, PowerGrown };
  for (Cut how : {Cut::Killed, Cut::Power, Cut::PowerGrown}) {
    const bool power = how != Cut::Killed;
    for (long n = 1; n <= total; ++n) {
      SCOPED_TRACE(std::string(how == Cut::Killed  ? "killed"
                               : how == Cut::Power ? "power lost"
                                                   : "power lost, grown lengths kept") +
                   " at call " + std::to_string(n));
      fresh();
      doubles::PowerLossEnv cut;
      if (how == Cut::PowerGrown) cut.keep_grown_lengths();
      cut.cut_at(n);
      {
        dos::ScopedEnv use(cut);
        run();
      }
      if (power) cut.restore();
      const bool pending = std::filesystem::exists(dir_.file(kJournal)) &&
                           slurp(dir_.file("VMESSAGE.1")) == old_lines;
      const std::string journal = slurp(dir_.file(kJournal));
      const std::string kept = slurp(dir_.file(kKept));
      Pager next;
      ASSERT_TRUE(next.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4));
      ASSERT_NE(next.recover(), Pager::Recovery::Failed);
      next.close();
      EXPECT_FALSE(std::filesystem::exists(dir_.file(kJournal)));
      const bool changed = slurp(dir_.file("VL010000.DAT")).substr(100, 4) == "gone";
      if (!changed) {
        EXPECT_EQ(slurp(dir_.file("VL010000.DAT")), before_dat_);
        EXPECT_EQ(slurp(dir_.file("VMESSAGE.1")), old_lines);
        EXPECT_FALSE(std::filesystem::exists(dir_.file("VMESSAGE.2")));
        EXPECT_TRUE(std::filesystem::exists(dir_.file("HELD.ZIP")));
      } else {
        EXPECT_EQ(slurp(dir_.file("VMESSAGE.1")), old_lines + appended);
        EXPECT_EQ(slurp(dir_.file("VMESSAGE.2")), "new\r\n");
        EXPECT_FALSE(std::filesystem::exists(dir_.file("HELD.ZIP")));
        if (pending && committed_journal.empty()) {
          committed_journal = journal;
          committed_kept = kept;
        }
      }
      if (HasFailure()) return;
    }
  }
  ASSERT_FALSE(committed_journal.empty());

  // The same committed journal found beside message files in every state
  // a crash or another program can leave them in.
  struct Case {
    const char* what;
    std::string found;
    std::string after;
  };
  const std::string part = appended.substr(0, 3000);
  const Case cases[] = {
      {"none of it there", old_lines, old_lines + appended},
      {"part of it there", old_lines + part.substr(0, 1234), old_lines + appended},
      {"the first record there", old_lines + part, old_lines + appended},
      {"all of it there", old_lines + appended, old_lines + appended},
      {"all of it and a later line", old_lines + appended + "later\r\n",
       old_lines + appended + "later\r\n"},
      {"a line of another program where it would go", old_lines + "other\r\n",
       old_lines + "other\r\n" + appended},
      {"emptied by its reader", "", appended},
      {"deleted by its reader", "(none)", appended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    std::filesystem::remove(dir_.file("HELD.ZIP"));
    if (c.found == "(none)") {
      std::filesystem::remove(dir_.file("VMESSAGE.1"));
    } else {
      spit(dir_.file("VMESSAGE.1"), c.found);
    }
    spit(dir_.file(kJournal), committed_journal);
    spit(dir_.file(kKept), committed_kept);
    Pager next;
    ASSERT_TRUE(next.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4));
    EXPECT_EQ(next.recover(), Pager::Recovery::Finished);
    EXPECT_FALSE(std::filesystem::exists(dir_.file(kKept)));
    const std::string found = slurp(dir_.file("VMESSAGE.1"));
    EXPECT_EQ(found.size(), c.after.size());
    EXPECT_TRUE(found == c.after);  // (the bytes are too many to show)
    EXPECT_EQ(slurp(dir_.file("VMESSAGE.2")), "new\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.file(kJournal)));
  }

  // The same journal and pending file with the appends' files renamed,
  // their checksums made good again, to a file of the database and to one
  // outside its directory: the journal is refused whole, nothing touched,
  // and it stays.
  auto renamed = [](std::string bytes, std::size_t first, std::size_t head, std::size_t sum_of,
                    const std::string& target, bool journal) {
    int records = 0;
    for (std::size_t at = first; at + head + 4 <= bytes.size();) {
      const std::size_t len =
          journal ? (std::uint8_t(bytes[at + 2]) | std::uint8_t(bytes[at + 3]) << 8)
                  : (std::uint8_t(bytes[at + 12]) | std::uint8_t(bytes[at + 13]) << 8);
      const std::size_t name_at = journal ? at + 4 : at;
      const bool rename =
          journal ? bytes[at] == 'A' &&
                        bytes.compare(
                            name_at, 12,
                            std::string(kKept) + std::string(12 - std::strlen(kKept), '\0')) != 0
                  : true;
      if (rename) {
        std::string name = target;
        name.resize(12, '\0');
        bytes.replace(name_at, 12, name);
        const std::uint32_t h = engine::journal_record_sum(
            reinterpret_cast<const unsigned char*>(bytes.data() + at), sum_of + len);
        for (int k = 0; k < 4; ++k) bytes[at + sum_of + len + std::size_t(k)] = char(h >> (8 * k));
        ++records;
      }
      at += head + len + 4;
    }
    return std::make_pair(bytes, records);
  };
  for (const std::string target : {"VL010000.DAT", "../OTHER.TX"}) {
    SCOPED_TRACE(target);
    fresh();
    spit(dir_.file("VMESSAGE.1"), old_lines);
    std::filesystem::remove(dir_.file("VMESSAGE.2"));
    const auto journal = renamed(committed_journal, 8, 24, 24, target, true);
    const auto kept = renamed(committed_kept, 16, 16, 16, target, false);
    ASSERT_EQ(journal.second, 2);  // one per file appended to
    ASSERT_EQ(kept.second, 3);     // one per append
    spit(dir_.file(kJournal), journal.first);
    spit(dir_.file(kKept), kept.first);
    const std::string dat = slurp(dir_.file("VL010000.DAT"));
    Pager next;
    ASSERT_TRUE(next.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4));
    EXPECT_EQ(next.recover(), Pager::Recovery::Failed);
    EXPECT_TRUE(slurp(dir_.file("VL010000.DAT")) == dat);
    EXPECT_EQ(slurp(dir_.file("VMESSAGE.1")), old_lines);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("VMESSAGE.2")));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("../OTHER.TX")));
    EXPECT_EQ(slurp(dir_.file(kJournal)), journal.first);
  }
}

// Names the appends may not take, and appends too long for one: refused,
// nothing kept.  Appends beyond what memory holds go to the pending file
// early and still arrive in order.  A message file that cannot be written
// after the commit point is reported, the database's commit stands, and its
// append waits for a later commit that delivers it (and only that one).
TEST_F(PagerTest, AppendsRefuseNamesOutsideTheDatabaseAndWhatAFileCannotTakeWaits) {
  open_pager();
  attach_both();
  for (const char* name : {"", "../OTHER.TXT", "SUB/FILE", "C:FILE", "..", "NAME WITH SP",
                           "THIRTEENCHARS", "VL010000.DAT", "VL01JRNL.JNL", kKept})
    EXPECT_FALSE(pager_.append_after_commit(name, "x", 1)) << name;
  const std::string big(engine::kPendingRecordMax + 1, 'b');
  EXPECT_FALSE(pager_.append_after_commit("VMESSAGE.1", big.data(), big.size()));
  std::string all;
  const std::size_t many = engine::kPagerAppendBudget / 4000 + 10;
  for (std::size_t i = 0; i < many; ++i) {
    const std::string one = pattern(3998, unsigned(i)) + "\r\n";
    ASSERT_TRUE(pager_.append_after_commit("VMESSAGE.1", one.data(), one.size())) << i;
    all += one;
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.file(kKept)));  // the spill
  ASSERT_TRUE(pager_.commit());
  EXPECT_EQ(pager_.after_commit_error(), 0);
  EXPECT_EQ(pager_.append_outcome().delivered, many);
  EXPECT_TRUE(slurp(dir_.file("VMESSAGE.1")) == all);
  EXPECT_FALSE(std::filesystem::exists(dir_.file(kKept)));

  std::filesystem::remove(dir_.file("VMESSAGE.1"));
  std::filesystem::create_directory(dir_.file("VMESSAGE.1"));  // in the way
  ASSERT_TRUE(pager_.write(0, 100, "gone", 4));
  ASSERT_TRUE(pager_.append_after_commit("VMESSAGE.1", "line\r\n", 6));
  EXPECT_TRUE(pager_.commit());
  EXPECT_NE(pager_.after_commit_error(), 0);
  EXPECT_STREQ(pager_.append_outcome().failed, "VMESSAGE.1");
  EXPECT_EQ(pager_.appends_waiting(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_.file(kJournal)));
  EXPECT_EQ(slurp(dir_.file("VL010000.DAT")).substr(100, 4), "gone");
  // A commit that is not asked to deliver them leaves them waiting.
  std::filesystem::remove(dir_.file("VMESSAGE.1"));
  ASSERT_TRUE(pager_.write(0, 200, "more", 4));
  EXPECT_TRUE(pager_.commit());
  EXPECT_EQ(pager_.after_commit_error(), 0);
  EXPECT_EQ(pager_.appends_waiting(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("VMESSAGE.1")));
  // One asked to delivers them first, then its own.
  pager_.deliver_waiting();
  ASSERT_TRUE(pager_.append_after_commit("VMESSAGE.1", "next\r\n", 6));
  EXPECT_TRUE(pager_.commit());
  EXPECT_EQ(pager_.after_commit_error(), 0);
  EXPECT_EQ(pager_.append_outcome().delivered, 2u);
  EXPECT_EQ(pager_.appends_waiting(), 0u);
  EXPECT_EQ(slurp(dir_.file("VMESSAGE.1")), "line\r\nnext\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.file(kKept)));
  // And one asked to with nothing of its own delivers what waits.
  std::filesystem::remove(dir_.file("VMESSAGE.1"));
  std::filesystem::create_directory(dir_.file("VMESSAGE.1"));
  ASSERT_TRUE(pager_.append_after_commit("VMESSAGE.1", "last\r\n", 6));
  EXPECT_TRUE(pager_.commit());
  EXPECT_EQ(pager_.appends_waiting(), 1u);
  std::filesystem::remove(dir_.file("VMESSAGE.1"));
  pager_.deliver_waiting();
  EXPECT_TRUE(pager_.commit());
  EXPECT_EQ(pager_.append_outcome().delivered, 1u);
  EXPECT_EQ(slurp(dir_.file("VMESSAGE.1")), "last\r\n");
}

// Bytes held in frames: where they are, without loading, counting or
// reordering anything; and the notice that comes while they are still
// held, before a write changes them or a frame lets them go.
struct Notice {
  int file;
  std::uint32_t offset;
  std::size_t count;
  bool held_then;  // copy_held of the first byte of the range still worked
  char byte_then;
};
std::vector<Notice> g_notices;
const Pager* g_noticed = nullptr;
void record_notice(int file, std::uint32_t offset, std::size_t count) {
  Notice n{file, offset, count, false, 0};
  if (file >= 0) n.held_then = g_noticed->copy_held(file, offset, &n.byte_then, 1);
  g_notices.push_back(n);
}

TEST_F(PagerTest, HeldBytesAreThoseAReadGivesAndTheNoticePrecedesTheirChange) {
  open_pager(16 * 4096);  // 16 frames
  attach_both();
  g_notices.clear();
  g_noticed = &pager_;
  pager_.set_change_notice(record_notice);
  const std::uint32_t key_length = 32 + 40 * 512;
  char page[512], copy[512];

  EXPECT_EQ(pager_.held(1, 32, 512), nullptr);  // nothing read yet
  EXPECT_FALSE(pager_.holds(1, 32, 512));
  EXPECT_FALSE(pager_.copy_held(1, 32, copy, 512));
  ASSERT_EQ(pager_.read(1, 0, page, 100), 100);  // block 0 only
  const auto reads = pager_.TEST_counters().reads;
  const long disk_reads = dos::fault::calls(Op::Read);
  struct Case {
    const char* what;
    std::uint32_t offset;
    bool held;
  };
  const Case cases[] = {
      {"a page in block 0", 32 + 512, true},
      {"a page reaching into block 1", 32 + 7 * 512, false},
      {"a page in block 1", 32 + 8 * 512, false},
      {"bytes past the file's end", key_length - 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pager_.holds(1, c.offset, 512), c.held);
    EXPECT_EQ(pager_.held(1, c.offset, 512) != nullptr, c.held);
    ASSERT_EQ(pager_.copy_held(1, c.offset, copy, 512), c.held);
    if (!c.held) continue;
    EXPECT_EQ(std::string(copy, 512), before_key_.substr(c.offset, 512));
    EXPECT_EQ(std::memcmp(pager_.held(1, c.offset, 512), copy, 512), 0);
  }
  EXPECT_EQ(pager_.TEST_counters().reads, reads);
  EXPECT_EQ(dos::fault::calls(Op::Read), disk_reads);

  // The whole file read: every page held, the one past the end still not.
  std::string all(key_length, '\0');
  ASSERT_EQ(pager_.read(1, 0, all.data(), key_length), long(key_length));
  EXPECT_TRUE(pager_.holds(1, 32 + 7 * 512, 512));
  EXPECT_TRUE(pager_.copy_held(1, 32 + 7 * 512, copy, 512));
  EXPECT_EQ(std::string(copy, 512), before_key_.substr(32 + 7 * 512, 512));
  EXPECT_FALSE(pager_.holds(1, key_length - 100, 512));

  // A write: the notice first, while the old byte is held.
  ASSERT_TRUE(g_notices.empty());
  ASSERT_TRUE(pager_.write(1, 600, "X", 1));
  ASSERT_EQ(g_notices.size(), 1u);
  EXPECT_EQ(g_notices[0].file, 1);
  EXPECT_EQ(g_notices[0].offset, 600u);
  EXPECT_EQ(g_notices[0].count, 1u);
  EXPECT_TRUE(g_notices[0].held_then);
  EXPECT_EQ(g_notices[0].byte_then, before_key_[600]);

  // Reads of the data file take every frame: the clean frames of the key
  // file go, each noticed while it was still held; the changed one stays.
  g_notices.clear();
  std::string dat(15 * 4096, '\0');
  ASSERT_EQ(pager_.read(0, 0, dat.data(), dat.size()), long(dat.size()));
  int dropped = 0;
  for (const Notice& n : g_notices) {
    if (n.file != 1) continue;
    ++dropped;
    EXPECT_EQ(n.count, 4096u);
    EXPECT_TRUE(n.held_then) << n.offset;
    EXPECT_EQ(n.byte_then, before_key_[n.offset]) << n.offset;
  }
  EXPECT_EQ(dropped, 5);  // blocks 1 to 5; block 0 holds the write
  EXPECT_FALSE(pager_.holds(1, 32 + 8 * 512, 512));
  EXPECT_TRUE(pager_.holds(1, 32, 512));

  // A rollback lets every frame go at once.
  g_notices.clear();
  close_files();
  EXPECT_TRUE(pager_.rollback());
  ASSERT_EQ(g_notices.size(), 1u);
  EXPECT_EQ(g_notices[0].file, -1);
}

// Which clean frame goes: blocks asked for again stay while blocks read
// once in passing come and go.  16 frames, the data file 25 blocks.
TEST_F(PagerTest, BlocksAskedForAgainOutlastAPassOverOtherBlocks) {
  struct Case {
    const char* what;
    bool write_first, write_then;  // the two calls; writes committed before the pass
  };
  const Case cases[] = {
      {"read twice", false, false},
      {"read, then written", false, true},
      {"written, then read while held", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_pager(16 * 4096);
    attach_both();
    std::string expected = before_dat_;
    char buf[64];
    for (std::uint32_t b = 0; b < 4; ++b) {
      for (const bool write : {c.write_first, c.write_then}) {
        if (write) {
          ASSERT_TRUE(pager_.write(0, b * 4096 + 200, "again", 5));
          expected.replace(b * 4096 + 200, 5, "again");
        } else {
          ASSERT_EQ(pager_.read(0, b * 4096 + 100, buf, 8), 8);
        }
      }
    }
    if (c.write_first || c.write_then) {
      ASSERT_TRUE(pager_.commit());
    }
    for (std::uint32_t b = 4; b < 25; ++b) ASSERT_EQ(pager_.read(0, b * 4096, buf, 8), 8);
    const long reads = dos::fault::calls(Op::Read);
    for (std::uint32_t b = 0; b < 4; ++b) {
      ASSERT_EQ(pager_.read(0, b * 4096 + 200, buf, 5), 5);
      EXPECT_EQ(std::string(buf, 5), expected.substr(b * 4096 + 200, 5)) << b;
    }
    EXPECT_EQ(dos::fault::calls(Op::Read), reads);
    // The pass itself was more than the frames hold: its first block went.
    ASSERT_EQ(pager_.read(0, 4 * 4096, buf, 8), 8);
    EXPECT_EQ(dos::fault::calls(Op::Read), reads + 1);
    close_files();
    pager_.close();
  }
}

// The default budget holds the tables of the largest board's night (files
// of these lengths): fetched at random, each block, read as a night reads
// it, with held writes among the reads, comes from its file once.
TEST_F(PagerTest, TheDefaultBudgetHoldsTheLargestBoardsTables) {
  const std::size_t lengths[] = {2863136, 3263520, 3680288, 503840,  2969632, 3138080,
                                 153632,  106016,  991264,  1037856, 2080,    544};
  constexpr int kFiles = int(sizeof lengths / sizeof lengths[0]);
  ASSERT_TRUE(pager_.open(dir_.dos_dir().c_str(), "VL01", kJournal, kFiles));
  std::vector<dos::Handle> handles;
  std::vector<std::pair<int, std::uint32_t>> blocks;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "VL0101%02d.DAT", i);
    spit(dir_.file(name), pattern(lengths[i], unsigned(i)));
    handles.push_back(dos::open_file(path(name).c_str(), dos::kReadWrite));
    ASSERT_TRUE(pager_.attach(i, handles.back(), name)) << name;
    for (std::uint32_t b = 0; std::size_t(b) * 4096 < lengths[i]; ++b) blocks.emplace_back(i, b);
  }
  const long reads = dos::fault::calls(Op::Read);
  std::mt19937 rng(28);
  char buf[64];
  for (int pass = 0; pass < 3; ++pass) {
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      const auto [file, block] = blocks[k];
      const std::size_t left = lengths[file] - std::size_t(block) * 4096;  // 32 or more
      const std::uint32_t at =
          block * 4096 + std::uint32_t(rng() % std::min<std::size_t>(2048, left - 16));
      if (k % 7 == 0) {
        ASSERT_TRUE(pager_.write(file, at, "held", 4));
      } else {
        ASSERT_GT(pager_.read(file, at, buf, 16), 0);
      }
    }
  }
  EXPECT_EQ(dos::fault::calls(Op::Read) - reads, long(blocks.size()));
  EXPECT_EQ(pager_.TEST_counters().spills, 0u);
  pager_.close();
  for (dos::Handle h : handles) dos::close_file(h);
}

// Only a read that moves bytes out of a block counts as asking for it
// again: after a pass over more blocks than the frames hold, a block read
// a second time is still held, and one whose second call moved nothing is
// not.  Reads within one block and reads across blocks alike.
TEST_F(PagerTest, AReadThatMovesNoBytesDoesNotKeepItsBlock) {
  struct Case {
    const char* what;
    std::uint32_t at;   // the second call, in block 2 (or past the file's end)
    std::size_t count;  // its length
    bool kept;
  };
  const std::uint32_t end = std::uint32_t(before_dat_.size());
  const Case cases[] = {
      {"eight bytes within the block", 2 * 4096 + 300, 8, true},
      {"bytes reaching into the next block", 3 * 4096 - 4, 8, true},
      {"no bytes", 2 * 4096 + 300, 0, false},
      {"past the end of the file", end + 10, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_pager(16 * 4096);
    attach_both();
    char buf[16];
    ASSERT_EQ(pager_.read(0, 2 * 4096 + 100, buf, 8), 8);
    const long moved = c.at >= end ? 0 : long(c.count);
    ASSERT_EQ(pager_.read(0, c.at, buf, c.count), moved);
    for (std::uint32_t b = 4; b < 24; ++b) ASSERT_EQ(pager_.read(0, b * 4096, buf, 8), 8);
    EXPECT_EQ(pager_.held(0, 2 * 4096, 8) != nullptr, c.kept);
    close_files();
    pager_.close();
  }
}

// Held bytes as frames move between the lists, are written, committed and
// dropped: held, holds and copy_held answer for exactly the blocks held,
// which are those loaded and not yet noticed as dropped, and reading one of
// them costs no file read.
std::vector<std::pair<int, std::uint32_t>> g_dropped;
void record_drop(int file, std::uint32_t offset, std::size_t count) {
  if (file >= 0 && count == 4096) g_dropped.emplace_back(file, offset >> 12);
}

// Asking ahead for bytes, held or not, within a file or past it, of a file
// attached or not, changes nothing: a twin pager given the same reads
// without them holds the same blocks after every step (which frame goes
// depends on the order of the lists), and neither the transfers counted
// nor the reads made change.
TEST_F(PagerTest, AskingAheadChangesNothing) {
  open_pager(16 * 4096);
  attach_both();
  Pager twin;
  ASSERT_TRUE(twin.open(dir_.dos_dir().c_str(), "VL01", kJournal, 4, 16 * 4096));
  ASSERT_TRUE(twin.attach(0, handles_[0], "VL010000.DAT"));
  ASSERT_TRUE(twin.attach(1, handles_[1], "VL010000.KEY"));
  const std::uint32_t lengths[2] = {std::uint32_t(before_dat_.size()),
                                    std::uint32_t(before_key_.size())};
  std::uint32_t seed = 11;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  char a[64], b[64];
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    const auto asked = pager_.TEST_counters().reads;
    const long disk_reads = dos::fault::calls(Op::Read);
    for (int k = 0; k < 3; ++k)
      pager_.prefetch(int(next(4)) - 1, next(lengths[0] + 9000), 1 + next(9000));
    EXPECT_EQ(pager_.TEST_counters().reads, asked);
    EXPECT_EQ(dos::fault::calls(Op::Read), disk_reads);
    // Mostly a few blocks again and again, now and then any block.
    const int file = int(next(2));
    const std::uint32_t at = next(3) == 0 ? next(lengths[file] - 16) : next(4 * 4096);
    ASSERT_EQ(pager_.read(file, at, a, 16), 16);
    ASSERT_EQ(twin.read(file, at, b, 16), 16);
    ASSERT_EQ(std::memcmp(a, b, 16), 0);
    for (int f = 0; f < 2; ++f)
      for (std::uint32_t start = 0; start < lengths[f]; start += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, lengths[f] - start);
        ASSERT_EQ(pager_.holds(f, start, n), twin.holds(f, start, n)) << f << " " << start;
      }
  }
  twin.close();
}

TEST_F(PagerTest, HeldAnswersFollowTheFramesAsTheyMoveBetweenLists) {
  open_pager(16 * 4096);
  attach_both();
  g_dropped.clear();
  pager_.set_change_notice(record_drop);
  std::string model[2] = {before_dat_, before_key_};
  const std::uint32_t blocks[2] = {25, 6};
  std::vector<bool> in[2] = {std::vector<bool>(25), std::vector<bool>(6)};
  std::uint32_t seed = 7;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  char buf[64];
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    // Mostly a few blocks again and again, now and then any block.
    const int file = next(4) == 0 ? 1 : 0;
    const std::uint32_t block = next(3) == 0 ? next(blocks[file]) : next(4);
    const std::uint32_t at = block * 4096 + next(16);
    const long disk_reads = dos::fault::calls(Op::Read);
    if (step % 9 == 4) {
      const char text[] = {char('a' + step % 26), char('A' + step % 26)};
      ASSERT_TRUE(pager_.write(file, at, text, 2));
      model[file].replace(at, 2, text, 2);
    } else {
      ASSERT_EQ(pager_.read(file, at, buf, 16), 16);
      EXPECT_EQ(std::string(buf, 16), model[file].substr(at, 16));
    }
    if (in[file][block]) {
      EXPECT_EQ(dos::fault::calls(Op::Read), disk_reads);
    }
    in[file][block] = true;
    for (const auto& [f, b] : g_dropped) in[f][b] = false;
    g_dropped.clear();
    if (step % 50 == 49) {
      ASSERT_TRUE(pager_.commit());
    }

    int held_count = 0;
    for (int f = 0; f < 2; ++f) {
      // The whole file held: its length, else -1.
      const bool whole = std::all_of(in[f].begin(), in[f].begin() + blocks[f],
                                     [](auto held) { return bool(held); });
      EXPECT_EQ(pager_.held_whole(f), whole ? long(model[f].size()) : -1L) << f;
      for (std::uint32_t b = 0; b < blocks[f]; ++b) {
        const std::uint32_t start = b * 4096;
        const std::size_t n = std::min<std::size_t>(4096, model[f].size() - start);
        std::string copy(n, '\0');
        EXPECT_EQ(pager_.holds(f, start, n), bool(in[f][b])) << f << " " << b;
        EXPECT_EQ(pager_.held(f, start, n) != nullptr, bool(in[f][b])) << f << " " << b;
        ASSERT_EQ(pager_.copy_held(f, start, copy.data(), n), bool(in[f][b])) << f << " " << b;
        if (!in[f][b]) continue;
        ++held_count;
        EXPECT_EQ(copy, model[f].substr(start, n)) << f << " " << b;
      }
    }
    EXPECT_LE(held_count, 16);
  }
  pager_.set_change_notice(nullptr);
  ASSERT_TRUE(pager_.commit());
  EXPECT_EQ(slurp(dir_.file("VL010000.DAT")), model[0]);
  EXPECT_EQ(slurp(dir_.file("VL010000.KEY")), model[1]);
}

// The smallest budgets, every block asked for again and most frames held
// by writes: every read gives the transaction's bytes and the commit
// leaves them in the file.
TEST_F(PagerTest, TheSmallestBudgetsServeEveryByteWhateverTheMix) {
  for (std::size_t budget : {std::size_t(0), std::size_t(16 * 4096), std::size_t(19 * 4096)}) {
    SCOPED_TRACE(budget);
    open_pager(budget);
    attach_both();
    std::string expected = before_dat_;
    char buf[32];
    for (int round = 0; round < 3; ++round) {
      for (std::uint32_t b = 0; b < 25; ++b) {
        const std::uint32_t at = b * 4096 + 40 * std::uint32_t(round);
        if (b < 20 && round == 1) {
          ASSERT_TRUE(pager_.write(0, at, "held", 4));
          expected.replace(at, 4, "held");
        }
        for (int twice = 0; twice < 2; ++twice) {
          ASSERT_EQ(pager_.read(0, at, buf, 20), 20);
          EXPECT_EQ(std::string(buf, 20), expected.substr(at, 20)) << b;
        }
      }
    }
    ASSERT_TRUE(pager_.commit());
    EXPECT_EQ(slurp(dir_.file("VL010000.DAT")), expected);
    close_files();
    pager_.close();
  }
}

// The sum that ends each journal record, as the journals already on the
// disks were summed: four lanes over 32-byte strides, then 8-byte words,
// then single bytes, each word read byte by byte in little-endian order.
// Every length and every start (aligned or not) gives what that reading
// gives, so that a journal left by an earlier run is still accepted.
TEST(JournalRecordSum, IsTheSumOfTheBytesReadOneByOne) {
  auto reference = [](const unsigned char* p, std::size_t n) {
    auto word = [](const unsigned char* q) {
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = v << 8 | q[i];
      return v;
    };
    constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ull;
    std::uint64_t h[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                          0x082EFA98EC4E6C89ull};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
      for (int l = 0; l < 4; ++l) h[l] = (h[l] ^ word(p + i + 8 * std::size_t(l))) * kOdd;
    for (; i + 8 <= n; i += 8) h[0] = (h[0] ^ word(p + i)) * kOdd;
    for (; i < n; ++i) h[1] = (h[1] ^ p[i]) * kOdd;
    std::uint64_t x = h[0] ^ std::rotl(h[1], 17) ^ std::rotl(h[2], 31) ^ std::rotl(h[3], 47) ^ n;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return static_cast<std::uint32_t>(x ^ (x >> 32));
  };
  std::mt19937 random(20261224);
  std::vector<unsigned char> bytes(engine::kPagerBlock + 64 + 8);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  const std::size_t lengths[] = {0,
                                 1,
                                 7,
                                 8,
                                 9,
                                 31,
                                 32,
                                 33,
                                 40,
                                 63,
                                 64,
                                 65,
                                 100,
                                 4095,
                                 engine::kPagerBlock,
                                 engine::kPagerBlock + 24,
                                 engine::kPagerBlock + 64};
  for (std::size_t start = 0; start < 8; ++start)
    for (std::size_t n : lengths) {
      SCOPED_TRACE(testing::Message() << "start " << start << ", " << n << " bytes");
      EXPECT_EQ(engine::journal_record_sum(bytes.data() + start, n),
                reference(bytes.data() + start, n));
    }
  // Bytes with the high bit set and a single changed byte anywhere.
  std::vector<unsigned char> high(200, 0xFF);
  for (std::size_t at = 0; at < high.size(); at += 13) {
    high[at] = 0x80;
    EXPECT_EQ(engine::journal_record_sum(high.data(), high.size()),
              reference(high.data(), high.size()))
        << at;
  }
}

}  // namespace
