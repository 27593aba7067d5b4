// DOS files on the host: transfers and positions, mapped reads, sharing
// modes between opens and between processes, delete of held files, find
// first, and date and time words.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/platform_fixture.h"

namespace {
namespace fs = std::filesystem;
using dos::fault::Op;
using testing_support::HeldFile;
using testing_support::in_child;
using testing_support::PlatformTest;
using testing_support::read_host;
using testing_support::write_host;

// ---------------------------------------------------------------------------
// Files: transfers

TEST_F(PlatformTest, CreateWriteSeekRead) {
  write_host(at("OLD.DAT"), "old content");
  dos::Handle h = dos::create_file("old.dat");  // truncates the existing one
  ASSERT_NE(h, dos::kNoHandle);
  EXPECT_EQ(dos::write_file(h, "0123456789", 10), 10);
  EXPECT_EQ(dos::seek_file(h, 0, dos::SeekFrom::End), 10);
  EXPECT_EQ(dos::seek_file(h, 4), 4);
  char buf[16] = {};
  EXPECT_EQ(dos::read_file(h, buf, sizeof buf), 6);  // up to the end
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_EQ(dos::read_file(h, buf, sizeof buf), 0);
  dos::close_file(h);
  EXPECT_EQ(read_host(at("OLD.DAT")), "0123456789");

  h = dos::create_file("brand.new");
  ASSERT_NE(h, dos::kNoHandle);
  dos::close_file(h);
  EXPECT_TRUE(fs::exists(at("BRAND.NEW")));
  EXPECT_EQ(fs::file_size(at("BRAND.NEW")), 0u);

  // Read-only access refuses writes even when the lock made the descriptor
  // read-write underneath.
  for (unsigned share : {dos::kShareDenyNone, dos::kShareDenyReadWrite}) {
    h = dos::open_shared("OLD.DAT", dos::kReadOnly, share);
    ASSERT_NE(h, dos::kNoHandle);
    EXPECT_EQ(dos::write_file(h, "x", 1), -1);
    EXPECT_EQ(dos::last_error(), dos::kErrAccessDenied);
    EXPECT_EQ(dos::read_file(h, buf, 3), 3);
    dos::close_file(h);
  }
  EXPECT_EQ(read_host(at("OLD.DAT")), "0123456789");
}

TEST_F(PlatformTest, EachHandleKeepsItsOwnPosition) {
  dos::Handle h = dos::create_file("POS.DAT");
  ASSERT_NE(h, dos::kNoHandle);
  EXPECT_EQ(dos::write_file(h, "0123456789", 10), 10);
  EXPECT_EQ(dos::seek_file(h, 2), 2);
  EXPECT_EQ(dos::write_file(h, "ab", 2), 2);  // over bytes 2 and 3
  char buf[16] = {};
  EXPECT_EQ(dos::read_file(h, buf, 4), 4);  // on from the write
  EXPECT_EQ(std::string(buf, 4), "4567");
  EXPECT_EQ(dos::seek_file(h, 0, dos::SeekFrom::End), 10);
  EXPECT_EQ(dos::write_file(h, "XY", 2), 2);  // appended
  EXPECT_EQ(dos::seek_file(h, std::uint32_t(-3), dos::SeekFrom::End), 9);
  EXPECT_EQ(dos::read_file(h, buf, sizeof buf), 3);  // short at the end
  EXPECT_EQ(std::string(buf, 3), "9XY");
  EXPECT_EQ(dos::read_file(h, buf, sizeof buf), 0);

  // A failed seek, from the end to before the start or through the seam,
  // leaves the position alone.
  EXPECT_EQ(dos::seek_file(h, 4), 4);
  EXPECT_EQ(dos::seek_file(h, std::uint32_t(-20), dos::SeekFrom::End), -1);
  dos::fault::arm(Op::Seek, 1, dos::kErrGeneralFailure);
  EXPECT_EQ(dos::seek_file(h, 0), -1);
  EXPECT_EQ(dos::read_file(h, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "45");

  // Far beyond the end, past 2 GiB: the seek is granted, nothing is there.
  EXPECT_EQ(dos::seek_file(h, 0x90000000u), 0x90000000L);
  EXPECT_EQ(dos::read_file(h, buf, 4), 0);

  // A second handle of the same file has a position of its own and sees
  // the first one's writes.
  dos::Handle g = dos::open_file("POS.DAT", dos::kReadWrite);
  ASSERT_NE(g, dos::kNoHandle);
  EXPECT_EQ(dos::seek_file(h, 6), 6);
  EXPECT_EQ(dos::read_file(g, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "01a");
  EXPECT_EQ(dos::write_file(h, "Q", 1), 1);
  EXPECT_EQ(dos::seek_file(g, 6), 6);
  EXPECT_EQ(dos::read_file(g, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "Q7");
  dos::close_file(g);
  dos::close_file(h);
  EXPECT_EQ(read_host(at("POS.DAT")), "01ab45Q789XY");
}

TEST_F(PlatformTest, MappedReadsReadWhatTheFileHolds) {
  std::string content(3 * 4096, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
  write_host(at("VIEW.DAT"), content);
  dos::Handle h = dos::open_file("VIEW.DAT", dos::kReadWrite);
  ASSERT_NE(h, dos::kNoHandle);
  ASSERT_TRUE(dos::map_reads(h, 5000));
  char buf[64] = {};
  const long reads = dos::fault::calls(Op::Read);
  EXPECT_EQ(dos::seek_file(h, 100), 100);
  EXPECT_EQ(dos::read_file(h, buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), content.substr(100, 10));
  EXPECT_EQ(dos::read_file(h, buf, 10), 10);  // on from there
  EXPECT_EQ(std::string(buf, 10), content.substr(110, 10));
  EXPECT_EQ(dos::fault::calls(Op::Read), reads + 2);  // counted as ever
  // Across the end of the view.
  EXPECT_EQ(dos::seek_file(h, 4990), 4990);
  EXPECT_EQ(dos::read_file(h, buf, 20), 20);
  EXPECT_EQ(std::string(buf, 20), content.substr(4990, 20));

  // Writes through the handle and through another one are seen at once.
  EXPECT_EQ(dos::seek_file(h, 200), 200);
  EXPECT_EQ(dos::write_file(h, "WRITTEN", 7), 7);
  dos::Handle g = dos::open_file("VIEW.DAT", dos::kReadWrite);
  ASSERT_NE(g, dos::kNoHandle);
  EXPECT_EQ(dos::seek_file(g, 207), 207);
  EXPECT_EQ(dos::write_file(g, "OTHER", 5), 5);
  EXPECT_EQ(dos::seek_file(h, 200), 200);
  EXPECT_EQ(dos::read_file(h, buf, 12), 12);
  EXPECT_EQ(std::string(buf, 12), "WRITTENOTHER");
  dos::close_file(g);

  // A fault armed on a read still fires, with nothing moved.
  dos::fault::arm(Op::Read, 1, dos::kErrReadFault);
  EXPECT_EQ(dos::read_file(h, buf, 4), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrReadFault);

  // The file grown by this handle, then read up to its new end.
  EXPECT_EQ(dos::seek_file(h, 0, dos::SeekFrom::End), long(content.size()));
  EXPECT_EQ(dos::write_file(h, "END", 3), 3);
  EXPECT_EQ(dos::seek_file(h, std::uint32_t(-4), dos::SeekFrom::End), long(content.size()) - 1);
  EXPECT_EQ(dos::read_file(h, buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), content.substr(content.size() - 1) + "END");
  ASSERT_EQ(::truncate(at("VIEW.DAT").c_str(), 4096), 0);
  // Shortened behind the handle's back: the read comes short, as without
  // a view, instead of touching a page that no longer exists.
  EXPECT_EQ(dos::seek_file(h, 4096 + 10), 4096 + 10);
  EXPECT_EQ(dos::read_file(h, buf, 10), 0);
  EXPECT_EQ(dos::seek_file(h, 4090), 4090);
  EXPECT_EQ(dos::read_file(h, buf, 10), 6);
  EXPECT_EQ(std::string(buf, 6), content.substr(4090, 6));
  dos::close_file(h);

  // Handles that cannot be mapped: closed ones.
  EXPECT_FALSE(dos::map_reads(h, 5000));
}

// ---------------------------------------------------------------------------
// Sharing

struct SharingCase {
  const char* name;
  unsigned first;   // 0xff: open_file
  unsigned second;  // 0xff: open_file
  bool coexist;
};

dos::Handle open_as(unsigned share, int access = dos::kReadWrite) {
  if (share == 0xff) return dos::open_file("SHARED.DAT", access);
  return dos::open_shared("SHARED.DAT", access, share);
}

const SharingCase kSharingCases[] = {
    {"none+none", dos::kShareDenyNone, dos::kShareDenyNone, true},
    {"none+file", dos::kShareDenyNone, 0xff, true},
    {"file+file", 0xff, 0xff, true},
    {"none+rw", dos::kShareDenyNone, dos::kShareDenyReadWrite, false},
    {"rw+none", dos::kShareDenyReadWrite, dos::kShareDenyNone, false},
    {"rw+rw", dos::kShareDenyReadWrite, dos::kShareDenyReadWrite, false},
    {"rw+file", dos::kShareDenyReadWrite, 0xff, false},
    {"file+rw", 0xff, dos::kShareDenyReadWrite, false},
    {"deny-read+none", dos::kShareDenyRead, dos::kShareDenyNone, false},
    {"deny-write+compat", dos::kShareDenyWrite, dos::kShareCompat, true},
};

TEST_F(PlatformTest, SharingModesWithinOneProcess) {
  write_host(at("SHARED.DAT"), "data");
  for (const SharingCase& c : kSharingCases) {
    SCOPED_TRACE(c.name);
    dos::Handle a = open_as(c.first);
    ASSERT_NE(a, dos::kNoHandle);
    dos::set_last_error(0);
    dos::Handle b = open_as(c.second);
    if (c.coexist) {
      EXPECT_NE(b, dos::kNoHandle);
      EXPECT_EQ(dos::last_error(), 0);
    } else {
      EXPECT_EQ(b, dos::kNoHandle);
      EXPECT_EQ(dos::last_error(), dos::kErrSharingViolation);
    }
    dos::close_file(b);
    dos::close_file(a);
    // The close released the lock: the second open goes through now.
    b = open_as(c.second);
    EXPECT_NE(b, dos::kNoHandle);
    dos::close_file(b);
  }
  // An exclusive read-only open keeps the others out as well.
  dos::Handle a = open_as(dos::kShareDenyReadWrite, dos::kReadOnly);
  ASSERT_NE(a, dos::kNoHandle);
  EXPECT_EQ(open_as(dos::kShareDenyNone, dos::kReadOnly), dos::kNoHandle);
  EXPECT_EQ(dos::last_error(), dos::kErrSharingViolation);
  dos::close_file(a);
}

TEST_F(PlatformTest, SharingModesBetweenProcesses) {
  write_host(at("SHARED.DAT"), "data");
  for (const SharingCase& c : kSharingCases) {
    SCOPED_TRACE(c.name);
    // The child holds first, the parent opens second...
    {
      HeldFile child(".", [&] { return open_as(c.first); });
      ASSERT_EQ(child.error(), 0);
      dos::Handle b = open_as(c.second);
      EXPECT_EQ(b != dos::kNoHandle, c.coexist);
      if (!c.coexist) {
        EXPECT_EQ(dos::last_error(), dos::kErrSharingViolation);
      }
      dos::close_file(b);
    }
    // ...and the other way round.
    dos::Handle a = open_as(c.first);
    ASSERT_NE(a, dos::kNoHandle);
    int got = in_child([&] {
      dos::Handle b = open_as(c.second);
      return b == dos::kNoHandle ? dos::last_error() : 0;
    });
    EXPECT_EQ(got, c.coexist ? 0 : dos::kErrSharingViolation);
    dos::close_file(a);
  }
}

TEST_F(PlatformTest, CreateOverAnExclusivelyHeldFileLeavesIt) {
  write_host(at("SHARED.DAT"), "data");
  HeldFile child(".", [] { return open_as(dos::kShareDenyReadWrite); });
  ASSERT_EQ(child.error(), 0);
  EXPECT_EQ(dos::create_file("SHARED.DAT"), dos::kNoHandle);
  EXPECT_EQ(dos::last_error(), dos::kErrSharingViolation);
  EXPECT_EQ(read_host(at("SHARED.DAT")), "data");
}

// ---------------------------------------------------------------------------
// Delete

TEST_F(PlatformTest, DeleteRefusesFilesHeldOpen) {
  write_host(at("HELD.ZIP"), "zip");
  dos::Handle h = dos::open_file("held.zip", dos::kReadWrite);
  ASSERT_NE(h, dos::kNoHandle);
  EXPECT_EQ(dos::delete_file("HELD.ZIP"), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrSharingViolation);
  // Nor may another process delete it.
  EXPECT_EQ(in_child([] { return dos::delete_file("HELD.ZIP") == 0 ? 0 : dos::last_error(); }),
            dos::kErrSharingViolation);
  EXPECT_TRUE(fs::exists(at("HELD.ZIP")));
  dos::close_file(h);

  {  // Held by another process.
    HeldFile child(".", [] { return dos::open_file("HELD.ZIP", dos::kReadWrite); });
    ASSERT_EQ(child.error(), 0);
    EXPECT_EQ(dos::delete_file("HELD.ZIP"), -1);
    EXPECT_EQ(dos::last_error(), dos::kErrSharingViolation);
    EXPECT_TRUE(fs::exists(at("HELD.ZIP")));
  }
  EXPECT_EQ(dos::delete_file("held.zip"), 0);
  EXPECT_FALSE(fs::exists(at("HELD.ZIP")));
}

TEST_F(PlatformTest, DeleteOfWhatIsNoFile) {
  fs::create_directory(at("SUB"));
  struct Case {
    const char* path;
    int code;
  } cases[] = {
      {"GONE.ZIP", dos::kErrFileNotFound},
      {"NODIR\\GONE.ZIP", dos::kErrPathNotFound},
      {"SUB", dos::kErrAccessDenied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos::delete_file(c.path), -1) << c.path;
    EXPECT_EQ(dos::last_error(), c.code) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(at("SUB")));
}

// ---------------------------------------------------------------------------
// Find first, date and time words

TEST_F(PlatformTest, FindFirstFindsFilesOnly) {
  fs::create_directory(at("SUB"));
  write_host(at("Plain.Zip"), "p");
  write_host(at("RO.ZIP"), "r");
  ::chmod(at("RO.ZIP").c_str(), 0444);
  EXPECT_TRUE(dos::find_first("PLAIN.ZIP"));
  EXPECT_TRUE(dos::find_first(".\\plain.zip"));
  EXPECT_TRUE(dos::find_first("RO.ZIP"));
  EXPECT_FALSE(dos::find_first("SUB"));
  EXPECT_FALSE(dos::find_first("NONE.ZIP"));
  EXPECT_FALSE(dos::find_first("NODIR\\PLAIN.ZIP"));
}

TEST_F(PlatformTest, FileDateTimeWordsInLocalTime) {
  write_host(at("STAMP.DAT"), "s");
  struct Case {
    int year, month, day, hour, minute, second;
    unsigned date, time;
  } cases[] = {
      {2024, 3, 14, 9, 5, 6, (44u << 9) | (3u << 5) | 14u, (9u << 11) | (5u << 5) | 3u},
      {2024, 3, 14, 9, 5, 7, (44u << 9) | (3u << 5) | 14u, (9u << 11) | (5u << 5) | 3u},
      {1992, 12, 31, 23, 59, 58, (12u << 9) | (12u << 5) | 31u, (23u << 11) | (59u << 5) | 29u},
      {1980, 1, 1, 0, 0, 0, 0x0021, 0x0000},
      {1975, 6, 1, 12, 0, 0, 0x0021, 0x0000},  // before 1980: its first moment
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(testing_support::set_mtime(at("STAMP.DAT"),
                                           {c.year, c.month, c.day, c.hour, c.minute, c.second}));
    dos::Handle h = dos::open_shared("STAMP.DAT", dos::kReadOnly, dos::kShareDenyNone);
    ASSERT_NE(h, dos::kNoHandle);
    std::uint16_t date = 0, time = 0;
    EXPECT_EQ(dos::file_date_time(h, date, time), 0);
    dos::close_file(h);
    EXPECT_EQ(date, c.date) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(time, c.time) << c.hour << ":" << c.minute << ":" << c.second;
    if (c.year >= 1980) {  // and field by field
      EXPECT_EQ((date >> 9) + 1980, unsigned(c.year));
      EXPECT_EQ((date >> 5) & 0xf, unsigned(c.month));
      EXPECT_EQ(date & 0x1f, unsigned(c.day));
      EXPECT_EQ(time >> 11, unsigned(c.hour));
      EXPECT_EQ((time >> 5) & 0x3f, unsigned(c.minute));
      EXPECT_EQ(time & 0x1f, unsigned(c.second / 2));
    }
  }
}

}  // namespace
