// Data and key files: names, creation, the handle pool, headers, growth and
// the commit of db_flush.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/layout.h"
#include "engine/page_cache.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/app_run.h"
#include "tests/support/engine_fixture.h"

namespace {

using dos::fault::Op;
using engine::db;
using testing_support::EngineTest;
using testing_support::under_trap;

// n record types "T00".."T<n-1>", each with a key and a data field.
tools::DictWriter types(int n, const std::string& prefix = "VL01") {
  // The fields are 10 and 4 bytes long, so a record holds 14 bytes of data. Each type brings two
  // files, one for its key and one for its data.
  tools::DictWriter d(prefix);
  for (int t = 0; t < n; ++t) {
    char name[16];
    std::snprintf(name, sizeof name, "T%02d", t);
    d.record(name, {{"Key", 0x01, 10, true, 0}, {"Data", 0x88, 4}});
  }
  return d;
}

class FileManagerTest : public EngineTest {
 protected:
  auto& files() { return db().files; }
  // Both give an index into files(); the pool holds the same indices.
  int key(int t) { return db().key_file_index(t); }
  int data(int t) { return db().data_file_index(t); }
  // A file that is not there is created instead of opened, and a commit creates its journal, so
  // only the sum of both counters can show that nothing was opened.
  long opens() { return dos::fault::calls(Op::Open) + dos::fault::calls(Op::Create); }
  // An empty slot of the pool holds -1, which no file's index equals.
  bool in_pool(int file) {
    for (int p : db().pool)
      if (p == file) return true;
    return false;
  }
  // Opens the key and data file of each type in turn.
  DbStatus open_both(int n) {
    // The engine reports a fatal error by firing the trap, which under_trap turns into a status;
    // the types after the failing one are then not reached.
    return under_trap([n] {
      for (int t = 0; t < n; ++t) {
        engine::open_key_file(t);
        engine::open_data_file(t);
      }
    });
  }
};

// Type 3 gets only its key file and type 10 only its data file, so the number in each name comes
// from the type: 3 gives 0003 and 10 gives 0010.
TEST_F(FileManagerTest, NewFilesAreNamedWithFourDigitsAndHoldOnlyTheirHeader) {
  ASSERT_EQ(open_db(types(11)), DB_OK);
  ASSERT_EQ(under_trap([] {
              engine::open_key_file(3);
              engine::open_data_file(10);
            }),
            DB_OK);
  EXPECT_EQ(file_size("VL010003.KEY"), 32);
  EXPECT_EQ(file_size("VL010010.DAT"), 32);
  EXPECT_EQ(file_size(data_name(3)), -1);  // only what was reached

  const auto k = file_bytes("VL010003.KEY");
  ASSERT_EQ(k.size(), 32u);
  engine::KeyFileHeader kh;
  engine::decode(k.data(), kh);
  // The header keeps the extension in small letters, though the file is found under capitals. The
  // name fills all twelve characters, so the length is given instead of relying on a NUL.
  EXPECT_EQ(std::string(kh.file_name, 12), "VL010003.key");
  // Numbering starts at 1, which leaves 0 to mean none in the free and first-page fields.
  EXPECT_EQ(kh.next_page, 1);
  EXPECT_EQ(kh.free_page, 0);
  for (auto p : kh.first_page) EXPECT_EQ(p, 0);

  const auto d = file_bytes("VL010010.DAT");
  ASSERT_EQ(d.size(), 32u);
  engine::DataFileHeader dh;
  engine::decode(d.data(), dh);
  EXPECT_EQ(std::string(dh.file_name, 12), "VL010010.dat");
  EXPECT_EQ(dh.next_record, 1u);
  EXPECT_EQ(dh.free_record, 0u);
  // Six bytes on top of the 10 + 4 of the two fields, 20 in all; opening an existing file refuses
  // any other value.
  EXPECT_EQ(dh.slot_length, 6 + 14);
  for (auto b : dh.reserved) EXPECT_EQ(b, 0);
}

TEST_F(FileManagerTest, ShortPrefixGivesAShorterNulPaddedName) {
  ASSERT_EQ(open_db(types(1, "AB")), DB_OK);
  ASSERT_EQ(under_trap([] { engine::open_data_file(0); }), DB_OK);
  EXPECT_EQ(file_size("AB0000.DAT"), 32);
  const auto& name = db().data_headers[0].file_name;
  // The name takes 10 of the 12 bytes. The explicit length keeps the two NULs in the comparison,
  // where a plain literal would end at the first.
  EXPECT_EQ(std::string(name, 12), std::string("AB0000.dat\0\0", 12));
  // Its commit reopens it by that name.
  ASSERT_EQ(under_trap([] { engine::write_data_header(0); }), DB_OK);
  const long before = opens();
  EXPECT_EQ(db_flush(), DB_OK);
  EXPECT_EQ(opens(), before + 2);  // the commit's journal, and the file reopened
  EXPECT_NE(files()[data(0)].handle, dos::kNoHandle);
}

TEST_F(FileManagerTest, ExistingFilesAreOpenedAndTheirHeadersLoaded) {
  ASSERT_EQ(open_db(types(2)), DB_OK);
  ASSERT_EQ(open_both(2), DB_OK);
  auto& e = db();
  // These assignments change the headers in memory only; the write calls below pass them on to the
  // files, and the close commits them.
  e.key_headers[1].next_page = 7;
  e.key_headers[1].first_page[5] = 3;
  e.data_headers[0].next_record = 42;
  ASSERT_EQ(under_trap([] {
              engine::write_key_header(1);
              engine::write_data_header(0);
            }),
            DB_OK);
  ASSERT_EQ(db_close(), DB_OK);
  ASSERT_EQ(reopen(), DB_OK);
  // The counters start again after the reopen, so the 4 opens below are just the key and data
  // files of the two types.
  dos::fault::reset();
  ASSERT_EQ(open_both(2), DB_OK);
  EXPECT_EQ(dos::fault::calls(Op::Create), 0);
  EXPECT_EQ(dos::fault::calls(Op::Open), 4);
  EXPECT_EQ(db().key_headers[1].next_page, 7);
  EXPECT_EQ(db().key_headers[1].first_page[5], 3);
  EXPECT_EQ(db().data_headers[0].next_record, 42u);
  EXPECT_EQ(file_size(key_name(1)), 32);
}

TEST_F(FileManagerTest, WithSixTypesNoFileIsEverClosed) {
  ASSERT_EQ(open_db(types(6)), DB_OK);
  ASSERT_EQ(open_both(6), DB_OK);
  const long before = opens();
  // Each round touches all twelve files in another order: in round 1 data 5 is followed by key 0,
  // since (5 + 1) % 6 is 0. The 36 calls reshuffle the pool, yet nothing may be opened again.
  ASSERT_EQ(under_trap([] {
              for (int round = 0; round < 3; ++round)
                for (int t = 5; t >= 0; --t) {
                  engine::open_data_file(t);
                  engine::open_key_file((t + round) % 6);
                }
            }),
            DB_OK);
  EXPECT_EQ(opens(), before);
  for (const auto& f : files()) EXPECT_NE(f.handle, dos::kNoHandle);
  for (int p : db().pool) EXPECT_GE(p, 0);
}

TEST_F(FileManagerTest, PoolKeepsMostRecentlyUsedFirst) {
  ASSERT_EQ(open_db(types(3)), DB_OK);
  ASSERT_EQ(open_both(3), DB_OK);  // k0 d0 k1 d1 k2 d2
  // Seven entries cover the six open files and the first empty slot, so a move that dropped or
  // doubled a file would show.
  auto pool = [] { return std::vector<int>(db().pool, db().pool + 7); };
  const int d2 = data(2), k2 = key(2), d1 = data(1), k1 = key(1), d0 = data(0), k0 = key(0);
  EXPECT_EQ(pool(), (std::vector<int>{d2, k2, d1, k1, d0, k0, -1}));
  ASSERT_EQ(under_trap([] { engine::open_data_file(2); }), DB_OK);  // first: no change
  EXPECT_EQ(pool(), (std::vector<int>{d2, k2, d1, k1, d0, k0, -1}));
  // Key 1 stands at index 3: it goes to the front, the three before it move back one place and
  // those behind it stay.
  ASSERT_EQ(under_trap([] { engine::open_key_file(1); }), DB_OK);
  EXPECT_EQ(pool(), (std::vector<int>{k1, d2, k2, d1, d0, k0, -1}));
  ASSERT_EQ(under_trap([] { engine::open_key_file(0); }), DB_OK);  // the last
  EXPECT_EQ(pool(), (std::vector<int>{k0, k1, d2, k2, d1, d0, -1}));
}

TEST_F(FileManagerTest, ThirteenthFileClosesTheLeastRecentlyUsedOne) {
  ASSERT_EQ(open_db(types(7)), DB_OK);
  ASSERT_EQ(open_both(6), DB_OK);  // twelve files, key 0 the oldest
  auto& e = db();
  e.key_headers[0].next_page = 99;  // in memory only: the disk says 1
  // The pool is full, so the file at its end, key 0, is closed to make room. The new file enters
  // at the front, which moves data 0 to index 11.
  ASSERT_EQ(under_trap([] { engine::open_key_file(6); }), DB_OK);
  EXPECT_EQ(files()[key(0)].handle, dos::kNoHandle);
  EXPECT_FALSE(in_pool(key(0)));
  EXPECT_EQ(e.pool[0], key(6));
  EXPECT_EQ(e.pool[11], data(0));  // next in line

  const long before = dos::fault::calls(Op::Open);
  // Opening key 0 again needs room in its turn, and now data 0 is the oldest. The 99 was never
  // passed to write_key_header, so the close did not save it.
  ASSERT_EQ(under_trap([] { engine::open_key_file(0); }), DB_OK);
  EXPECT_EQ(dos::fault::calls(Op::Open), before + 1);  // opened, not created
  EXPECT_NE(files()[key(0)].handle, dos::kNoHandle);
  EXPECT_EQ(e.key_headers[0].next_page, 1);  // reloaded from disk
  EXPECT_EQ(files()[data(0)].handle, dos::kNoHandle);
  EXPECT_FALSE(files()[data(0)].written);  // its close committed it
  // One file went out for each that came in, so twelve of the table's fourteen are open.
  int open_count = 0;
  for (const auto& f : files()) open_count += f.handle != dos::kNoHandle;
  EXPECT_EQ(open_count, 12);
}

TEST_F(FileManagerTest, DirtyPagesOfAClosedKeyFileGoToThatFileOnly) {
  ASSERT_EQ(open_db(types(7)), DB_OK);
  ASSERT_EQ(under_trap([] {
              engine::open_key_file(0);
              int s = engine::cache_take_lru();
              engine::PageSlot& slot = engine::cache_slot(s);
              // Type, field and page number tell which file the page belongs to and where in it,
              // so they are set before the page is marked dirty.
              slot.record_type = 0;
              slot.field_index = 0;
              slot.page_no = 1;
              std::memset(engine::cache_page(s), 0xA5, engine::kPageSize);
              engine::cache_mark_dirty(s);
            }),
            DB_OK);
  // Twelve other files follow key 0. Eleven of them fit beside it in the pool, and the last, key
  // 6, pushes it out.
  ASSERT_EQ(under_trap([] {
              for (int t = 0; t < 6; ++t) engine::open_data_file(t);
              for (int t = 1; t < 7; ++t) engine::open_key_file(t);
            }),
            DB_OK);
  ASSERT_EQ(files()[key(0)].handle, dos::kNoHandle);
  // Page 1 starts right behind the 32 bytes of the header and is 512 bytes long, so the file ends
  // at 544.
  const auto bytes = file_bytes(key_name(0));
  ASSERT_EQ(bytes.size(), 32u + 512u);
  for (std::size_t i = 32; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0xA5) << i;
  EXPECT_EQ(db().cache[15].dirty, 0);
  EXPECT_EQ(db().cache[15].page_no, 1);  // still cached, clean
  // A page that went to the wrong file would make one of these longer than its header.
  for (int t = 1; t < 7; ++t) EXPECT_EQ(file_size(key_name(t)), 32);
  for (int t = 0; t < 6; ++t) EXPECT_EQ(file_size(data_name(t)), 32);
}

TEST_F(FileManagerTest, FlushWithNothingWrittenTouchesNoFile) {
  ASSERT_EQ(open_db(types(3)), DB_OK);
  ASSERT_EQ(open_both(3), DB_OK);
  ASSERT_EQ(db_flush(), DB_OK);  // commits the creations
  std::vector<dos::Handle> handles;
  for (const auto& f : files()) handles.push_back(f.handle);
  // The creation of a journal would count in opens() too, so the zeros show that a commit with
  // nothing to do does not even start one.
  dos::fault::reset();
  EXPECT_EQ(db_flush(), DB_OK);
  EXPECT_EQ(opens(), 0);
  EXPECT_EQ(dos::fault::calls(Op::Write), 0);
  for (std::size_t i = 0; i < handles.size(); ++i) EXPECT_EQ(files()[i].handle, handles[i]);
}

TEST_F(FileManagerTest, FlushReopensExactlyTheWrittenFiles) {
  ASSERT_EQ(open_db(types(3)), DB_OK);
  ASSERT_EQ(open_both(3), DB_OK);
  ASSERT_EQ(db_flush(), DB_OK);
  ASSERT_EQ(under_trap([] {
              engine::write_data_header(1);
              engine::write_key_header(2);
            }),
            DB_OK);
  EXPECT_TRUE(files()[data(1)].written);
  EXPECT_TRUE(files()[key(2)].written);
  // A reopened file must keep its place: a commit does not count as a use that moves it to the
  // front.
  std::vector<int> pool_before(db().pool, db().pool + engine::kPoolSize);
  dos::fault::reset();
  EXPECT_EQ(db_flush(), DB_OK);
  // One for data 1 and one for key 2; the journal is made with a create and so is not in this
  // count.
  EXPECT_EQ(dos::fault::calls(Op::Open), 2);
  EXPECT_EQ(std::vector<int>(db().pool, db().pool + engine::kPoolSize), pool_before);
  for (const auto& f : files()) {
    EXPECT_NE(f.handle, dos::kNoHandle);
    EXPECT_FALSE(f.written);
  }
  // The reopened file is the same file.
  db().data_headers[1].next_record = 5;
  // This write goes through the handle that the flush opened, so a handle on another file would
  // leave the old number here.
  ASSERT_EQ(under_trap([] { engine::write_data_header(1); }), DB_OK);
  engine::DataFileHeader h;
  engine::decode(file_bytes(data_name(1)).data(), h);
  EXPECT_EQ(h.next_record, 5u);
}

TEST_F(FileManagerTest, ExtendAppendsZerosWithoutMarkingTheFile) {
  ASSERT_EQ(open_db(types(1)), DB_OK);
  ASSERT_EQ(under_trap([] { engine::open_data_file(0); }), DB_OK);
  // The creation has set the written flag. The flush clears it, otherwise the check after the two
  // extensions would say nothing about them.
  ASSERT_EQ(db_flush(), DB_OK);
  ASSERT_EQ(under_trap([] {
              engine::extend_data_file(0);
              engine::extend_data_file(0);
            }),
            DB_OK);
  EXPECT_FALSE(files()[data(0)].written);
  const auto bytes = file_bytes(data_name(0));
  // Each extension adds 2048 bytes, so two give 32 + 4096 = 4128.
  ASSERT_EQ(bytes.size(), 32u + 2 * 2048u);
  for (std::size_t i = 32; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST_F(FileManagerTest, ForeignSlotLengthInADataHeaderIsRefused) {
  ASSERT_EQ(open_db(types(1)), DB_OK);
  ASSERT_EQ(under_trap([] { engine::open_data_file(0); }), DB_OK);
  // The dictionary gives 20 for this type. The write below takes the 21 as it is; the comparison
  // is made when the file is next opened.
  db().data_headers[0].slot_length = 21;
  ASSERT_EQ(under_trap([] { engine::write_data_header(0); }), DB_OK);
  ASSERT_EQ(db_close(), DB_OK);
  ASSERT_EQ(reopen(), DB_OK);
  // The second attempt shows that a refusal leaves nothing behind: a file half registered as open
  // could get through the next time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(under_trap([] { engine::open_data_file(0); }), DB_IO_ERROR);
    EXPECT_EQ(dos::last_error(), 13);
    EXPECT_EQ(db().data_headers[0].slot_length, 0);      // nothing taken from it
    EXPECT_EQ(files()[data(0)].handle, dos::kNoHandle);  // nor kept open
    EXPECT_FALSE(in_pool(data(0)));
  }
}

// A file shorter than its header is what an interrupted creation leaves:
// it is taken for absent and made again, header and all.
TEST_F(FileManagerTest, FilesShorterThanTheirHeaderAreMadeAgain) {
  ASSERT_EQ(open_db(types(1)), DB_OK);
  ASSERT_EQ(open_both(1), DB_OK);
  ASSERT_EQ(db_close(), DB_OK);
  const auto key_made = file_bytes(key_name(0));
  const auto data_made = file_bytes(data_name(0));
  ASSERT_EQ(key_made.size(), 32u);
  // The two ends of the range: one byte short of a header, and empty.
  std::filesystem::resize_file(host_file(key_name(0)), 31);
  std::filesystem::resize_file(host_file(data_name(0)), 0);
  ASSERT_EQ(reopen(), DB_OK);
  EXPECT_EQ(under_trap([] { engine::open_key_file(0); }), DB_OK);
  EXPECT_EQ(under_trap([] { engine::open_data_file(0); }), DB_OK);
  EXPECT_EQ(db().key_headers[0].next_page, 1);
  EXPECT_EQ(db().data_headers[0].next_record, 1u);
  // The close comes before the comparison so that the new headers are committed.
  EXPECT_EQ(db_close(), DB_OK);
  EXPECT_EQ(file_bytes(key_name(0)), key_made);
  EXPECT_EQ(file_bytes(data_name(0)), data_made);
}

// Every fatal path.  A failing open, create or read gives -1 at once and
// the engine still closes; a write is held until the commit, so a failing
// write (or seek of a write) fails the commit instead: db_close gives -1
// and the files stay as they were.
TEST_F(FileManagerTest, EveryFailingFileOperationFiresTheTrap) {
  struct Case {
    const char* what;
    bool files_exist;
    Op op;
    // With -1 the armed call fails outright; otherwise it moves this many bytes and returns that
    // count.
    long short_count;
    // True where the action itself succeeds and the fault can show only in db_close.
    bool at_commit;
    std::function<void()> action;
  };
  // The short read hits a file that is whole, so it is an error; a file that is itself 31 bytes
  // long would be made again instead. The short header write needs the files absent, so that
  // opening one has a header to write.
  const Case cases[] = {
      {"create", false, Op::Create, -1, false, [] { engine::open_key_file(0); }},
      {"open", true, Op::Open, -1, false, [] { engine::open_data_file(0); }},
      {"seek of a header", true, Op::Seek, -1, false, [] { engine::open_key_file(0); }},
      {"short header read", true, Op::Read, 31, false, [] { engine::open_data_file(0); }},
      {"short header write", false, Op::Write, 16, true, [] { engine::open_data_file(0); }},
      {"failed header write", true, Op::Write, -1, true,
       [] {
         engine::open_key_file(0);
         engine::write_key_header(0);
       }},
      {"short extension", true, Op::Write, 2047, true,  // (the journal's write comes first)
       [] {
         engine::open_data_file(0);
         engine::extend_data_file(0);
       }},
      {"seek to the end", true, Op::Seek, -1, true,
       [] {
         engine::open_data_file(0);
         // Armed within the action as well, which must still end in DB_OK: the extension makes no
         // seek on the spot but leaves it to the commit.
         dos::fault::arm(Op::Seek, 1);
         engine::extend_data_file(0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files left by the case before would turn a creation into an open, so each case starts
    // without them.
    std::filesystem::remove(host_file(key_name(0)));
    std::filesystem::remove(host_file(data_name(0)));
    ASSERT_EQ(open_db(types(1)), DB_OK);
    if (c.files_exist) {
      ASSERT_EQ(open_both(1), DB_OK);
      ASSERT_EQ(db_close(), DB_OK);
      ASSERT_EQ(reopen(), DB_OK);
    }
    const auto key_before = file_bytes(key_name(0));
    const auto data_before = file_bytes(data_name(0));
    dos::fault::reset();
    // The action runs before the fault is armed, so that the fault meets the calls of the commit.
    if (c.at_commit) {
      EXPECT_EQ(under_trap(c.action), DB_OK);
      // A short write cuts a write as long as the extension: the files'.
      dos::fault::arm(c.op, c.short_count > 100 ? 2 : 1, dos::kErrDiskFull, c.short_count);
      EXPECT_EQ(db_close(), DB_IO_ERROR);
    } else {
      dos::fault::arm(c.op, 1, dos::kErrDiskFull, c.short_count);
      EXPECT_EQ(under_trap(c.action), DB_IO_ERROR);
      dos::fault::reset();
      // The failed action must leave nothing pending that would spoil the close.
      EXPECT_EQ(db_close(), DB_OK);
    }
    dos::fault::reset();
    EXPECT_EQ(file_bytes(key_name(0)), key_before);
    EXPECT_EQ(file_bytes(data_name(0)), data_before);
    // A size of -1 stands for a missing file: one created in the failed transaction must be gone,
    // not merely empty.
    EXPECT_EQ(file_size(data_name(0)), c.files_exist ? 32 : -1);
  }
}

TEST_F(FileManagerTest, FailedOpenAfterMakingRoomLeavesTheVictimClosed) {
  ASSERT_EQ(open_db(types(7)), DB_OK);
  ASSERT_EQ(open_both(6), DB_OK);
  // The victim's held writes go to its file first, the journal created
  // before them: the second creation is the new file's.
  dos::fault::arm(Op::Create, 2);
  EXPECT_EQ(under_trap([] { engine::open_key_file(6); }), DB_IO_ERROR);
  EXPECT_EQ(files()[key(0)].handle, dos::kNoHandle);
  EXPECT_EQ(files()[key(6)].handle, dos::kNoHandle);
  EXPECT_FALSE(in_pool(key(6)));
  // The victim has left and the new file never entered, so eleven files remain and the last slot
  // is empty.
  EXPECT_EQ(db().pool[11], -1);
  EXPECT_EQ(db_close(), DB_OK);
}

TEST_F(FileManagerTest, FailedReopenInCommitLeavesThatFileClosed) {
  ASSERT_EQ(open_db(types(2)), DB_OK);
  ASSERT_EQ(open_both(2), DB_OK);  // all four written (created)
  dos::fault::arm(Op::Open, 2, dos::kErrSharingViolation);
  EXPECT_EQ(db_flush(), DB_IO_ERROR);
  EXPECT_EQ(dos::last_error(), dos::kErrSharingViolation);
  // Table order: key 0 reopened, key 1 failed, the data files not reached.
  EXPECT_NE(files()[key(0)].handle, dos::kNoHandle);
  EXPECT_FALSE(files()[key(0)].written);
  EXPECT_EQ(files()[key(1)].handle, dos::kNoHandle);
  EXPECT_FALSE(in_pool(key(1)));
  // The flag is still set, so the next flush knows that this file is yet to be committed.
  EXPECT_TRUE(files()[data(0)].written);
  EXPECT_EQ(db_flush(), DB_OK);  // the rest commits
  EXPECT_FALSE(files()[data(0)].written);
  ASSERT_EQ(under_trap([] { engine::open_key_file(1); }), DB_OK);  // reopens
  EXPECT_EQ(db_close(), DB_OK);
}

// A close whose commit fails rolls back what the transaction changed and
// closes all the same: nothing is left pending, the file is as before.
TEST_F(FileManagerTest, CloseWhoseCommitFailsRollsBackAndCloses) {
  ASSERT_EQ(open_db(types(1)), DB_OK);
  ASSERT_EQ(under_trap([] {
              engine::open_key_file(0);
              engine::PageSlot& slot = engine::cache_slot(engine::cache_take_lru());
              slot.page_no = 1;
              slot.dirty = 1;
            }),
            DB_OK);
  // A hundred bytes do get written, so the rollback has a partly changed file to undo, not an
  // untouched one.
  dos::fault::arm(Op::Write, 2, dos::kErrWriteFault, 100);  // the page's, after the journal's
  EXPECT_EQ(db_close(), DB_IO_ERROR);
  EXPECT_FALSE(db_is_open());
  EXPECT_EQ(file_size(key_name(0)), -1);  // created in the transaction: gone
  ASSERT_EQ(reopen(), DB_OK);
  // The failed close has undone everything itself, so the reopen finds nothing to roll back.
  EXPECT_FALSE(db_rolled_back());
  EXPECT_EQ(db_close(), DB_OK);
}

}  // namespace

// A header's stored name is whatever the file's last writer put there; the
// commit reopens the file the engine named, so a name that names a sibling,
// the dictionary or a place outside the directory redirects nothing.
TEST_F(FileManagerTest, CommitReopensTheEnginesOwnFileWhateverTheHeaderNames) {
  // Each name fits the 12 bytes of the header's field. The second one is the sibling key file when
  // the data file is changed, and the file's own name when key_file is set.
  const char* const stored[] = {"VL010001.DAT", "VL010000.KEY", "TEST.DBD", "..\\TEST.DBD",
                                "\\etc\\passwd"};
  for (bool key_file : {false, true}) {
    for (const char* name : stored) {
      const std::string label = std::string(key_file ? "key " : "data ") + name;
      ASSERT_EQ(open_db(types(2)), DB_OK) << label;
      ASSERT_EQ(open_both(2), DB_OK) << label;
      ASSERT_EQ(db_close(), DB_OK) << label;
      const std::string own = key_file ? key_name(0) : data_name(0);
      {
        auto bytes = file_bytes(own);
        ASSERT_GE(bytes.size(), 12u) << label;
        // Clearing all 12 bytes first pads the shorter names with NULs, so nothing of the engine's
        // name remains behind them. The rest of the header stays as it was and still loads.
        std::memset(bytes.data(), 0, 12);
        std::memcpy(bytes.data(), name, std::strlen(name));
        // Written past the engine while the database is closed, so the next open reads the false
        // name from the file.
        std::FILE* f = std::fopen(host_file(own).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
      }
      // Taken before the reopen: these four files must come out of the commits byte for byte the
      // same.
      std::vector<std::vector<unsigned char>> before;
      for (const std::string& other : {data_name(1), key_name(1), std::string(kDictName),
                                       key_file ? data_name(0) : key_name(0)})
        before.push_back(file_bytes(other));

      ASSERT_EQ(reopen(), DB_OK) << label;
      // Only type 0 is opened. The files of type 1 stay closed, so a change in them would come
      // from a misdirected reopen.
      ASSERT_EQ(open_both(1), DB_OK) << label;
      auto write_header = [key_file] {
        return under_trap([key_file] {
          if (key_file)
            engine::write_key_header(0);
          else
            engine::write_data_header(0);
        });
      };
      ASSERT_EQ(write_header(), DB_OK) << label;
      // This flush closes the file and opens it again, the point where the stored name could be
      // followed. The second header write, with its 9, then goes through the new handle and shows
      // which file that leads to.
      EXPECT_EQ(db_flush(), DB_OK) << label;
      if (key_file)
        db().key_headers[0].next_page = 9;
      else
        db().data_headers[0].next_record = 9;
      EXPECT_EQ(write_header(), DB_OK) << label;
      EXPECT_EQ(db_close(), DB_OK) << label;

      const auto mine = file_bytes(own);
      ASSERT_EQ(mine.size(), 32u) << label;
      if (key_file) {
        engine::KeyFileHeader h;
        engine::decode(mine.data(), h);
        EXPECT_EQ(h.next_page, 9) << label;
      } else {
        engine::DataFileHeader h;
        engine::decode(mine.data(), h);
        EXPECT_EQ(h.next_record, 9u) << label;
      }
      // The list is walked in the same order as when the earlier contents were taken, so each file
      // is compared with its own bytes.
      std::size_t i = 0;
      for (const std::string& other : {data_name(1), key_name(1), std::string(kDictName),
                                       key_file ? data_name(0) : key_name(0)})
        EXPECT_EQ(file_bytes(other), before[i++]) << label << ": " << other;
      // Ten rounds share one directory. Without this the next one would open the file with the
      // false name instead of creating fresh files.
      for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
        std::filesystem::remove(e.path());
    }
  }
}

// Only "no such file" makes a file.  A search for an existing file that
// fails for any other reason fails the call, with a line naming the file
// and the reason, and the file stays as it was; the same search answering
// "not found" for a file that is there (it turned up meanwhile) fails the
// exclusive creation, and the file is not cut either.
TEST_F(FileManagerTest, AFailedSearchOrAFileThatTurnsUpIsNeverMadeAnew) {
  ASSERT_EQ(open_db(types(1)), DB_OK);
  ASSERT_EQ(open_both(1), DB_OK);
  ASSERT_EQ(under_trap([] {
              engine::open_data_file(0);
              engine::extend_data_file(0);
              engine::write_data_header(0);
            }),
            DB_OK);
  ASSERT_EQ(db_close(), DB_OK);
  const auto key_before = file_bytes(key_name(0));
  const auto data_before = file_bytes(data_name(0));
  ASSERT_GT(data_before.size(), 32u);
  for (const int code : {dos::kErrGeneralFailure, dos::kErrAccessDenied, dos::kErrNoMemory,
                         dos::kErrInvalidDrive, dos::kErrNoMoreFiles}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(reopen(), DB_OK);
    dos::fault::reset();
    dos::fault::arm(Op::Find, 1, code);
    testing_support::Console c = testing_support::capture_console(
        [&] { EXPECT_EQ(under_trap([] { engine::open_data_file(0); }), DB_IO_ERROR); });
    if (code == dos::kErrNoMoreFiles) {
      EXPECT_EQ(dos::last_error(), dos::kErrFileExists);
      EXPECT_NE(c.err.find("cannot create " + host_file(data_name(0)) + ": file exists"),
                std::string::npos)
          << c.err;
    } else {
      EXPECT_NE(
          c.err.find("cannot look for " + host_file(data_name(0)) + ": " + dos::error_reason(code)),
          std::string::npos)
          << c.err;
    }
    dos::fault::reset();
    EXPECT_EQ(db_close(), DB_OK);
    EXPECT_EQ(file_bytes(data_name(0)), data_before);
    EXPECT_EQ(file_bytes(key_name(0)), key_before);
  }
}

// The open's search for a journal left by an interrupted run: only "not
// found" means there is none.  A search that fails otherwise fails the
// open (with a line naming the journal), rather than let the open go on
// and, at its first commit, write a journal of its own over one that may
// hold the undo of a half-written table.
TEST_F(FileManagerTest, AFailedSearchForTheJournalFailsTheOpen) {
  ASSERT_EQ(open_db(types(1)), DB_OK);
  ASSERT_EQ(db_close(), DB_OK);
  dos::fault::reset();
  dos::fault::arm(Op::Find, 1, dos::kErrGeneralFailure);
  testing_support::Console c =
      testing_support::capture_console([&] { EXPECT_NE(reopen(), DB_OK); });
  EXPECT_NE(c.err.find("cannot look at " + host_file("VL01JRNL.JNL")), std::string::npos) << c.err;
  dos::fault::reset();
  if (db_is_open()) db_close();
  EXPECT_EQ(reopen(), DB_OK);
  EXPECT_EQ(db_close(), DB_OK);
}
