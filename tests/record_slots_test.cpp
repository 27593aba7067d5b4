// Record slots: position, transfer, growth in 2048-byte blocks, the free
// chain and the data offset.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/engine_state.h"
#include "engine/file_manager.h"
#include "engine/layout.h"
#include "engine/record_slots.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/engine_fixture.h"

namespace {

using dos::fault::Op;
using engine::db;
using testing_support::EngineTest;
using testing_support::under_trap;

// The numbers 0 to 3 are the tables' positions in the dictionary SetUp writes, so adding or
// reordering a record there means renumbering these constants.
constexpr int kBig = 0;     // slot length 1024
constexpr int kSmall = 1;   // slot length 100
constexpr int kOwner = 2;   // owns one set: data at 14
constexpr int kMember = 3;  // member of one set: data at 18

// Each test calls the slot functions directly, against four real data files opened in advance.
// Those functions report failure by firing the trap, so every call runs inside under_trap, which
// turns the outcome into a status that can be compared.
class RecordSlotsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    tools::DictWriter d;
    // A slot is a 6-byte prefix, the set blocks and the fields. Here 6 + 1000 + 18 = 1024, so two
    // slots fill a 2048-byte block exactly; B_SMALL gives 6 + 94 = 100, which leaves 48 bytes of a
    // block unused after 20 slots.
    d.record("A_BIG", {{"F", 0x01, 1000}, {"G", 0x01, 18}});
    d.record("B_SMALL", {{"F", 0x01, 94}});
    d.record("C_OWNER", {{"F", 0x01, 10}});
    d.record("D_MEMBER", {{"F", 0x01, 10}});
    d.set("C_OWNER", "D_MEMBER");
    ASSERT_EQ(open_db(d), DB_OK);
    ASSERT_EQ(under_trap([] {
                for (int t = 0; t < 4; ++t) engine::open_data_file(t);
              }),
              DB_OK);
  }

  // Returns 0 when the trap fires, a number no slot has. Taking a slot off the free chain
  // overwrites work buffer 2.
  RecordNumber alloc(int t) {
    RecordNumber n = 0;
    EXPECT_EQ(under_trap([&] { n = engine::slot_alloc(t); }), DB_OK);
    return n;
  }
  // Writes slot n of t: data_offset 6, free_link 0, then bytes `fill`.
  void write_image(int t, RecordNumber n, unsigned char fill) {
    // Work buffer 1 is overwritten, so a caller must not keep an image there across this call. The
    // fill goes in first because the two setters then replace its first 6 bytes: the offset in
    // bytes 0 and 1, the link in bytes 2 to 5.
    unsigned char* image = db().TEST_work(1);
    std::memset(image, fill, engine::kWorkBufferSize);
    engine::slot::set_data_offset(image, 6);
    engine::slot::set_free_link(image, 0);
    ASSERT_EQ(under_trap([&] { engine::slot_write(t, n, image); }), DB_OK);
  }
  engine::DataFileHeader disk_header(int t) {
    engine::DataFileHeader h;
    engine::decode(file_bytes(data_name(t)).data(), h);
    return h;
  }
};

TEST_F(RecordSlotsTest, SlotLengthAndDataOffsetFollowTheSets) {
  EXPECT_EQ(engine::slot_length_of(kBig), 1024u);
  EXPECT_EQ(engine::slot_length_of(kSmall), 100u);
  EXPECT_EQ(engine::slot_length_of(kOwner), 6u + 8u + 10u);
  EXPECT_EQ(engine::slot_length_of(kMember), 6u + 12u + 10u);
  // The length is also kept in the header of the open file, and must agree with the one worked out
  // from the dictionary: 6 + 12 + 10 = 28.
  EXPECT_EQ(db().data_headers[kMember].slot_length, 28);
}

TEST_F(RecordSlotsTest, FilesGrowOneBlockWhenASlotReachesIntoIt) {
  struct Step {
    int t;
    RecordNumber n;
    long size;
  };
  // Sizes are the 32-byte header plus whole blocks. Slot 20 of kSmall ends 2000 bytes behind the
  // header, inside the first block (32 + 2048 = 2080); slot 21 would end at 2100, so the file
  // grows to 4128. Slots 40 and 41 straddle the next limit in the same way, at 4000 and 4100
  // against 4096.
  const Step steps[] = {
      {kBig, 1, 2080},    {kBig, 2, 2080},    {kBig, 3, 4128},    {kBig, 4, 4128},
      {kBig, 5, 6176},    {kSmall, 1, 2080},  {kSmall, 20, 2080}, {kSmall, 21, 4128},
      {kSmall, 40, 4128}, {kSmall, 41, 6176},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.t) + ":" + std::to_string(s.n));
    // Rows for one table build on each other, so their slot numbers must rise: after slot 1, the
    // row for slot 20 allocates 2 to 20.
    while (db().data_headers[s.t].next_record <= s.n) {
      RecordNumber expected = db().data_headers[s.t].next_record;
      ASSERT_EQ(alloc(s.t), expected);
    }
    EXPECT_EQ(file_size(data_name(s.t)), s.size);
    EXPECT_EQ(disk_header(s.t).next_record, s.n + 1);
  }
}

TEST_F(RecordSlotsTest, SlotsLieBehindTheHeaderAtTheirFixedPlace) {
  for (int i = 0; i < 4; ++i) alloc(kSmall);
  write_image(kSmall, 3, 0x33);
  EXPECT_TRUE(db().files[db().data_file_index(kSmall)].written);
  const auto bytes = file_bytes(data_name(kSmall));
  // Two slots of 100 bytes precede slot 3, which puts it at 32 + 200 = 232.
  const std::size_t slot3 = engine::slot::file_offset(3, 100);
  EXPECT_EQ(engine::get16(&bytes[slot3]), 6);
  for (std::size_t i = slot3 + 6; i < slot3 + 100; ++i) ASSERT_EQ(bytes[i], 0x33) << i;
  EXPECT_EQ(bytes[slot3 + 100], 0);  // slot 4 untouched
  EXPECT_EQ(bytes[slot3 - 1], 0);

  unsigned char* buffer = db().TEST_work(3);
  // The 0xEE filling shows up any byte the read stores beyond the slot.
  std::memset(buffer, 0xEE, engine::kWorkBufferSize);
  ASSERT_EQ(under_trap([&] { engine::slot_read(kSmall, 3, buffer); }), DB_OK);
  EXPECT_EQ(std::memcmp(buffer, &bytes[slot3], 100), 0);
  EXPECT_EQ(buffer[100], 0xEE);  // exactly slot_length bytes
}

TEST_F(RecordSlotsTest, FreedSlotsAreReusedLastFreedFirstWithoutGrowth) {
  for (RecordNumber n = 1; n <= 10; ++n) {
    ASSERT_EQ(alloc(kSmall), n);
    write_image(kSmall, n, static_cast<unsigned char>(n));
  }
  const long size = file_size(data_name(kSmall));
  // Freeing 5 and then 9 makes the chain 9, 5, 0: the header names 9, slot 9 links to 5, and the 0
  // in slot 5 ends it.
  for (RecordNumber n : {5u, 9u}) {
    ASSERT_EQ(under_trap([&] {
                engine::slot_read(kSmall, n, db().TEST_work(1));
                engine::slot_free(kSmall, n, db().TEST_work(1));
              }),
              DB_OK);
  }
  EXPECT_EQ(disk_header(kSmall).free_record, 9u);
  EXPECT_EQ(engine::get32(&file_bytes(data_name(kSmall))[engine::slot::file_offset(9, 100) + 2]),
            5u);

  EXPECT_EQ(alloc(kSmall), 9u);
  EXPECT_EQ(engine::slot::free_link(db().TEST_work(2)), 5u);  // read into buffer 2
  EXPECT_EQ(alloc(kSmall), 5u);
  EXPECT_EQ(db().data_headers[kSmall].free_record, 0u);
  EXPECT_EQ(disk_header(kSmall).free_record, 0u);
  EXPECT_EQ(disk_header(kSmall).next_record, 11u);
  EXPECT_EQ(file_size(data_name(kSmall)), size);
  // With the chain used up, allocation goes back to next_record, which the two reuses left at 11.
  EXPECT_EQ(alloc(kSmall), 11u);
}

TEST_F(RecordSlotsTest, FreeingWithAnEmptyChainWritesOnlyTheHeader) {
  for (int i = 0; i < 6; ++i) alloc(kSmall);
  write_image(kSmall, 5, 0x55);
  const auto before = file_bytes(data_name(kSmall));
  unsigned char* image = db().TEST_work(1);
  // Slot 5 already holds link 0 on disk, the right end for a chain of one, so the slot needs no
  // write. Were this image written anyway, the comparison behind the 32-byte header would find the
  // 0x77 bytes.
  std::memset(image, 0x77, engine::kWorkBufferSize);  // differs from the disk
  const std::uint64_t writes = db().pager->TEST_counters().writes;
  ASSERT_EQ(under_trap([&] { engine::slot_free(kSmall, 5, image); }), DB_OK);
  EXPECT_EQ(db().pager->TEST_counters().writes - writes, 1u);
  const auto after = file_bytes(data_name(kSmall));
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(std::memcmp(&after[32], &before[32], after.size() - 32), 0);
  EXPECT_EQ(disk_header(kSmall).free_record, 5u);
}

TEST_F(RecordSlotsTest, DataIsFoundThroughTheStoredOffset) {
  unsigned char* image = db().TEST_work(1);
  struct Case {
    int t;
    unsigned offset;
    bool fits;
  };
  // The data must end within the 1024-byte buffer. For kSmall 930 + 94 = 1024 just fits and 931
  // does not; kBig has 1018 bytes of data, so only offsets up to 6 fit. 0xFFFF + 94 would wrap to
  // 93 in 16 bits and seem to fit.
  const Case cases[] = {
      {kSmall, 6, true},    {kOwner, 14, true}, {kMember, 18, true},     {kSmall, 930, true},
      {kSmall, 931, false}, {kBig, 7, false},   {kSmall, 0xFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.t) + "@" + std::to_string(c.offset));
    engine::slot::set_data_offset(image, static_cast<std::uint16_t>(c.offset));
    unsigned char* data = nullptr;
    EXPECT_EQ(under_trap([&] { data = engine::slot_data(c.t, image); }),
              c.fits ? DB_OK : DB_IO_ERROR);
    if (c.fits) {
      EXPECT_EQ(data, image + c.offset);
    }
  }
}

TEST_F(RecordSlotsTest, SlotsOutsideTheFileFailTheCall) {
  for (int i = 0; i < 20; ++i) alloc(kSmall);  // one block: 20 slots exactly
  unsigned char* buffer = db().TEST_work(1);
  EXPECT_EQ(under_trap([&] { engine::slot_read(kSmall, 20, buffer); }), DB_OK);
  EXPECT_EQ(under_trap([&] { engine::slot_read(kSmall, 21, buffer); }), DB_IO_ERROR);
  EXPECT_EQ(under_trap([&] { engine::slot_read(kSmall, 0, buffer); }), DB_IO_ERROR);
  EXPECT_EQ(under_trap([&] { engine::slot_write(kSmall, 0, buffer); }), DB_IO_ERROR);
  // A slot past 4 GiB.
  EXPECT_EQ(under_trap([&] { engine::slot_read(kBig, 0x00400001u, buffer); }), DB_IO_ERROR);
  // Slot 0x00400001 starts 0x00400000 * 1024 = 4 GiB behind the header. An offset cut to 32 bits
  // would land on slot 1, so the call has to fail instead.
  db().data_headers[kBig].next_record = 0x00400001u;
  EXPECT_EQ(under_trap([&] { engine::slot_alloc(kBig); }), DB_IO_ERROR);
  db().data_headers[kBig].next_record = 0;
  EXPECT_EQ(under_trap([&] { engine::slot_alloc(kBig); }), DB_IO_ERROR);
  // A free chain naming a slot beyond the file.
  db().data_headers[kSmall].free_record = 500;
  EXPECT_EQ(under_trap([&] { engine::slot_alloc(kSmall); }), DB_IO_ERROR);
  EXPECT_EQ(db_close(), DB_OK);
}

TEST_F(RecordSlotsTest, FailingTransfersFireTheTrap) {
  for (int i = 0; i < 50; ++i) alloc(kSmall);  // slot 45 lies past the first 4096 bytes
  alloc(kBig);
  ASSERT_EQ(db_close(), DB_OK);
  // Reads reach the file when what they ask for is not held already.
  struct Case {
    Op op;
    long short_count;
  };
  // The count of 99 is one less than a slot of 100 bytes: a short read must fail just as an error
  // does.
  const Case cases[] = {{Op::Seek, -1}, {Op::Read, 99}, {Op::Read, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    // Reopening for each case drops what earlier reads left in memory. The data file is opened
    // before the fault is armed, so that the fault hits the slot's transfer and not the opening.
    ASSERT_EQ(reopen(), DB_OK);
    ASSERT_EQ(under_trap([] { engine::open_data_file(kSmall); }), DB_OK);
    dos::fault::arm(c.op, 1, dos::kErrReadFault, c.short_count);
    EXPECT_EQ(under_trap([] {
                engine::slot_read(kSmall, 45, db().TEST_work(1));
                engine::slot_write(kSmall, 45, db().TEST_work(1));
              }),
              DB_IO_ERROR);
    // Disarmed before the close, whose own file calls must not meet the fault.
    dos::fault::reset();
    EXPECT_EQ(db_close(), DB_OK);  // nothing was changed: nothing to undo
  }
  // A failing extension fails the commit: the file and its header stay as
  // they were.
  ASSERT_EQ(reopen(), DB_OK);
  ASSERT_EQ(under_trap([] { engine::open_data_file(kBig); }), DB_OK);
  const long size = file_size(data_name(kBig));
  ASSERT_EQ(under_trap([] { engine::slot_alloc(kBig); }), DB_OK);
  // Slot 1 was taken before the first close, so this allocation gives slot 2 and the header in
  // memory moves on to 3. The failed flush must leave 2 on disk.
  EXPECT_EQ(db().data_headers[kBig].next_record, 3u);
  dos::fault::arm(Op::Write, 2, dos::kErrDiskFull, 0);  // the first after the journal's
  EXPECT_EQ(db_flush(), DB_IO_ERROR);
  dos::fault::reset();
  EXPECT_EQ(disk_header(kBig).next_record, 2u);
  EXPECT_EQ(file_size(data_name(kBig)), size);
  EXPECT_EQ(db_close(), DB_OK);
}

}  // namespace
