// DOS files on the host: transfers and positions, mapped reads, sharing
// modes between opens and between processes, delete of held files, find
// first, and date and time words.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "platform/dos_internal.h"
#include "platform/env.h"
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

// Syncs of many files side by side: every one counted synced, and a handle
// that is no open file stops the count where it stands, with its error,
// as the syncs one after another would.
TEST_F(PlatformTest, ABatchOfSyncsEndsAsTheSyncsOneByOne) {
  std::vector<dos::Handle> handles;
  for (int i = 0; i < 19; ++i) {
    handles.push_back(dos::create_file(("SYNC" + std::to_string(i) + ".DAT").c_str()));
    ASSERT_NE(handles.back(), dos::kNoHandle);
    ASSERT_EQ(dos::write_file(handles.back(), "0123456789", 10), 10);
  }
  EXPECT_EQ(dos::sync_files(handles.data(), 0), 0u);
  dos::set_last_error(0);
  EXPECT_EQ(dos::sync_files(handles.data(), handles.size()), handles.size());
  EXPECT_EQ(dos::last_error(), 0);
  for (const std::size_t bad : {std::size_t(0), std::size_t(11)}) {
    std::vector<dos::Handle> with_bad = handles;
    with_bad[bad] = dos::Handle{9999};  // beyond the handle table: never an open file
    dos::set_last_error(0);
    EXPECT_EQ(dos::sync_files(with_bad.data(), with_bad.size()), bad);
    EXPECT_EQ(dos::last_error(), dos::kErrBadHandle);
  }
  for (const dos::Handle h : handles) dos::close_file(h);
  EXPECT_EQ(read_host(at("SYNC18.DAT")), "0123456789");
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
// Batches of deletions: the POSIX environment's batch against delete_file
// called for each path in turn, on twin directories made alike.

// What the deletion of a path meets.
enum class Meets {
  File,          // a file of its own
  ReadOnly,      // a file that may not be opened for writing
  Locked,        // a file held open through this layer
  Nothing,       // no entry (or one that an earlier path of the batch took)
  Directory,     // a directory
  Link,          // a symbolic link to the file of `entry` (or one outside)
  DanglingLink,  // a symbolic link to nothing
  SecondName,    // a second (hard) link to the file of `entry`
};

struct Deletion {
  std::string name;  // in the batch, below the drive's HELD directory
  Meets meets;
  int code;           // what its deletion gives: 0 or the DOS error code
  std::string entry;  // the name on disk where it differs from `name`
};

// The host name of an entry below HELD.
std::string host_name(const Deletion& d) {
  std::string name = d.entry.empty() ? d.name : d.entry;
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The twin's files, each with what it holds ("=" and the bytes, "dir",
// "link"), in name order.
std::string listing(const fs::path& root) {
  std::string out;
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string line = fs::relative(e.path(), root).string();
    if (e.is_symlink())
      line += " link";
    else if (e.is_directory())
      line += " dir";
    else
      line += " =" + read_host(e.path().string());
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A twin directory under root with what each deletion is to meet; the
// handles that hold the locked files land in `held`.
void make_twin(const fs::path& root, const std::vector<Deletion>& batch, const char* drive,
               std::vector<dos::Handle>& held) {
  fs::create_directories(root / "HELD");
  write_host((root / "TARGET.DAT").string(), "target");
  // The files first, then the second names and links to them.
  for (const Deletion& d : batch) {
    const fs::path at = root / "HELD" / host_name(d);
    if (d.meets == Meets::File || d.meets == Meets::ReadOnly || d.meets == Meets::Locked) {
      fs::create_directories(at.parent_path());
      write_host(at.string(), "bytes of " + d.name);
    }
    if (d.meets == Meets::ReadOnly) ::chmod(at.c_str(), 0444);
    if (d.meets == Meets::Locked)
      held.push_back(
          dos::open_file((std::string(drive) + "\\HELD\\" + d.name).c_str(), dos::kReadOnly));
    if (d.meets == Meets::Directory) fs::create_directory(at);
  }
  for (const Deletion& d : batch) {
    const fs::path at = root / "HELD" / d.name;
    if (d.meets == Meets::Link)
      fs::create_symlink(d.entry.empty() ? root / "TARGET.DAT" : root / "HELD" / d.entry, at);
    if (d.meets == Meets::DanglingLink) fs::create_symlink(root / "NONE.DAT", at);
    if (d.meets == Meets::SecondName) fs::create_hard_link(root / "HELD" / d.entry, at);
  }
}

// The batch through the POSIX environment on one twin and delete_file for
// each path on the other: what differs between the two, or from the
// results the table gives, described (empty when nothing does).
std::string batch_against_singles(const std::string& label, const std::vector<Deletion>& batch) {
  const fs::path batch_root = fs::current_path() / (label + "-batch");
  const fs::path single_root = fs::current_path() / (label + "-single");
  ::setenv("VLRESYNC_DRIVE_C", batch_root.c_str(), 1);
  ::setenv("VLRESYNC_DRIVE_D", single_root.c_str(), 1);
  std::vector<dos::Handle> held;
  make_twin(batch_root, batch, "C:", held);
  make_twin(single_root, batch, "D:", held);
  for (dos::Handle h : held)
    if (h == dos::kNoHandle) return label + ": a file to hold could not be opened\n";

  std::vector<std::string> batch_paths, single_paths;
  for (const Deletion& d : batch) {
    batch_paths.push_back("C:\\HELD\\" + d.name);
    single_paths.push_back("D:\\HELD\\" + d.name);
  }
  std::vector<const char*> pointers;
  for (const std::string& p : batch_paths) pointers.push_back(p.c_str());
  constexpr int kBefore = 99;  // a code no deletion gives
  std::vector<int> batch_errors(batch.size(), -1);
  dos::set_last_error(kBefore);
  dos::default_env().delete_files(pointers.data(), pointers.size(), batch_errors.data());
  const int batch_last = dos::last_error();

  std::vector<int> single_errors;
  dos::set_last_error(kBefore);
  for (const std::string& p : single_paths)
    single_errors.push_back(dos::delete_file(p.c_str()) == 0 ? 0 : dos::last_error());
  const int single_last = dos::last_error();
  for (dos::Handle h : held) dos::close_file(h);

  std::string report;
  int expected_last = kBefore;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Deletion& d = batch[i];
    if (d.code != 0) expected_last = d.code;
    if (batch_errors[i] != d.code || single_errors[i] != d.code)
      report += label + ": " + d.name + " gave " + std::to_string(batch_errors[i]) +
                " in the batch, " + std::to_string(single_errors[i]) + " alone, not " +
                std::to_string(d.code) + "\n";
  }
  if (batch_last != expected_last || single_last != expected_last)
    report += label + ": last error " + std::to_string(batch_last) + " after the batch, " +
              std::to_string(single_last) + " after the single deletions, not " +
              std::to_string(expected_last) + "\n";
  const std::string left = listing(batch_root), single_left = listing(single_root);
  if (left != single_left)
    report += label + ": the batch left\n" + left + "the single deletions\n" + single_left;
  for (const Deletion& d : batch)
    if (d.meets == Meets::File && d.code == 0 &&
        fs::exists(fs::symlink_status(batch_root / "HELD" / host_name(d))))
      report += label + ": " + d.name + " is still there\n";
  if (!fs::exists(batch_root / "TARGET.DAT")) report += label + ": a link's target went\n";
  return report;
}

std::vector<Deletion> plain_files(int count, const std::string& prefix) {
  std::vector<Deletion> files;
  for (int i = 0; i < count; ++i)
    files.push_back({prefix + std::to_string(i) + ".ZIP", Meets::File, 0, ""});
  return files;
}

// A batch of many files (the kind the environment shares out), one of
// many files with other entries among them, one with files named twice,
// and a small one: each ends as
// the single deletions one after another end, file for file, with the same
// result for every path and the same last error.  Run where a read-only
// file is refused to its user (not as root).
TEST_F(PlatformTest, ABatchOfDeletionsEndsAsTheDeletionsOneByOne) {
  ::chmod(dir_.c_str(), 0777);
  const int code = in_child([] {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      return 100;
    const int no = dos::kErrFileNotFound;
    std::vector<Deletion> own = plain_files(40, "F");
    const std::vector<Deletion> special = {
        {"LOCKED.ZIP", Meets::Locked, dos::kErrSharingViolation, ""},
        {"READONLY.ZIP", Meets::ReadOnly, dos::kErrAccessDenied, ""},
        {"MIXED.ZIP", Meets::File, 0, "Mixed.Zip"},
        {"TRAIL.", Meets::File, 0, "TRAIL"},
        {"SUB\\INNER.ZIP", Meets::File, 0, ""},
        {"..\\OUTSIDE.DAT", Meets::File, 0, ""},
    };
    for (const Deletion& d : special) {
      own.push_back(d);
      for (const Deletion& f : plain_files(6, "G" + std::to_string(own.size()) + "-"))
        own.push_back(f);
    }

    std::vector<Deletion> mixed = plain_files(70, "M");
    const std::vector<Deletion> others = {
        {"GONE.ZIP", Meets::Nothing, no, ""},
        {"SUBDIR", Meets::Directory, dos::kErrAccessDenied, ""},
        {"LINK.ZIP", Meets::Link, 0, ""},
        {"DANGLING.ZIP", Meets::DanglingLink, no, ""},
        {"TWICE.ZIP", Meets::File, 0, ""},
        {"twice.zip", Meets::Nothing, no, ""},
        {"SECOND.ZIP", Meets::SecondName, 0, "M3.ZIP"},
        {"NODIR\\X.ZIP", Meets::Nothing, dos::kErrPathNotFound, ""},
        {"LOCKED.ZIP", Meets::Locked, dos::kErrSharingViolation, ""},
    };
    for (std::size_t i = 0; i < others.size(); ++i)
      mixed.insert(mixed.begin() + std::ptrdiff_t(i * 7 + 3), others[i]);

    // Files named twice, each pair side by side: by another letter case,
    // another way there, a second name, a link; and files only.
    std::vector<Deletion> twice;
    for (int i = 0; i < 8; ++i) {
      const std::string n = std::to_string(i);
      for (const Deletion& d : plain_files(6, "N" + n + "-")) twice.push_back(d);
      const std::vector<Deletion> pairs = {
          {"C" + n + ".ZIP", Meets::File, 0, ""},
          {"c" + n + ".zip", Meets::Nothing, no, ""},
          {"W" + n + ".ZIP", Meets::File, 0, ""},
          {"..\\HELD\\W" + n + ".ZIP", Meets::Nothing, no, ""},
          {"S" + n + ".ZIP", Meets::File, 0, ""},
          {"SECOND" + n + ".ZIP", Meets::SecondName, 0, "S" + n + ".ZIP"},
          {"TO-T" + n + ".ZIP", Meets::Link, 0, "T" + n + ".ZIP"},
          {"T" + n + ".ZIP", Meets::File, 0, ""},
      };
      for (const Deletion& d : pairs) twice.push_back(d);
    }

    const std::vector<Deletion> few = {
        {"A.ZIP", Meets::File, 0, ""},
        {"LOCKED.ZIP", Meets::Locked, dos::kErrSharingViolation, ""},
        {"NONE.ZIP", Meets::Nothing, no, ""},
        {"a.zip", Meets::Nothing, no, ""},
        {"RO.ZIP", Meets::ReadOnly, dos::kErrAccessDenied, ""},
    };

    std::string report = batch_against_singles("own", own) + batch_against_singles("mixed", mixed) +
                         batch_against_singles("twice", twice) + batch_against_singles("few", few);
    std::fputs(report.c_str(), stderr);
    return report.empty() ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "(the child's report is above)";
}

// Only a batch whose deletions cannot meet one another is shared out: each
// path a file of its own.  Two names of one file (by letter case, by
// another way there, a second link), a link, a directory, a missing file or
// a path that does not resolve keep the batch one deletion after another.
TEST_F(PlatformTest, ABatchIsSharedOutOnlyWhenNoDeletionCanMeetAnother) {
  fs::create_directories(at("HELD/SUB"));
  for (const char* name : {"A.ZIP", "B.ZIP", "Mixed.Zip", "TRAIL", "SUB/INNER.ZIP", "OUT.DAT"})
    write_host(at(std::string(name) == "OUT.DAT" ? name : std::string("HELD/") + name), name);
  fs::create_hard_link(at("HELD/B.ZIP"), at("HELD/SECOND.ZIP"));
  fs::create_symlink(at("HELD/A.ZIP"), at("HELD/LINK.ZIP"));
  ::setenv("VLRESYNC_DRIVE_D", "", 1);
  const std::vector<std::string> own = {"HELD\\A.ZIP",          "HELD\\MIXED.ZIP",   "HELD\\TRAIL.",
                                        "HELD\\SUB\\INNER.ZIP", "HELD\\..\\OUT.DAT", "held\\b.zip"};
  struct Case {
    const char* what;
    std::string added;  // to the paths above; empty: none
    bool shared;
  } cases[] = {
      {"files of their own", "", true},
      {"a name in other letter case", "HELD\\a.zip", false},
      {"another way to a file", "HELD\\SUB\\..\\A.ZIP", false},
      {"a second name of a file", "HELD\\SECOND.ZIP", false},
      {"a link", "HELD\\LINK.ZIP", false},
      {"a directory", "HELD\\SUB", false},
      {"a missing file", "HELD\\GONE.ZIP", false},
      {"an unmapped drive", "D:\\HELD\\A.ZIP", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> batch = own;
    if (!c.added.empty()) batch.insert(batch.begin() + 2, c.added);
    std::vector<const char*> paths;
    for (const std::string& p : batch) paths.push_back(p.c_str());
    std::vector<dos::detail::DeleteTarget> targets;
    dos::set_last_error(77);
    EXPECT_EQ(dos::detail::plan_deletions(paths.data(), paths.size(), targets), c.shared) << c.what;
    EXPECT_EQ(dos::last_error(), 77) << c.what;
    if (!c.shared) continue;
    ASSERT_EQ(targets.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::string host;
      ASSERT_TRUE(dos::host_path(paths[i], host));
      EXPECT_EQ(targets[i].host, host) << paths[i];
      struct stat st;
      ASSERT_EQ(::lstat(host.c_str(), &st), 0) << host;
      EXPECT_EQ(targets[i].st.st_ino, st.st_ino) << host;
    }
  }
  for (const std::string& p : own) EXPECT_TRUE(dos::find_first(p.c_str())) << p;  // all still there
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

// Pages given in one go keep what the memory holds, whatever the range:
// unaligned ends, less than a page, nothing, past the end of the address
// space.
TEST(PreparePages, LeavesTheBytesAsTheyAre) {
  std::vector<unsigned char> bytes(5 * 4096 + 123);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  const std::vector<unsigned char> before = bytes;
  const std::pair<std::size_t, std::size_t> ranges[] = {
      {0, bytes.size()}, {1, bytes.size() - 2}, {100, 50}, {4000, 5000}, {0, 0}};
  for (const auto& [from, n] : ranges) dos::prepare_pages(bytes.data() + from, n);
  dos::prepare_pages(nullptr, 0);
  dos::prepare_pages(bytes.data(), ~std::size_t(0) - 10);
  EXPECT_EQ(bytes, before);
}

}  // namespace
