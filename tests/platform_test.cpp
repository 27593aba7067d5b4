// The DOS layer on POSIX: path mapping, sharing modes between opens and
// between processes, transfers and positions, mapped reads, delete of held
// files, find first, date and time words, text append, the fault seam, the
// clock and the console.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "tests/doubles/fault_seam.h"

namespace {

namespace fs = std::filesystem;
using dos::fault::Op;

// Goes past the dos layer with a binary stream, so the name keeps its letter case on disk, line
// ends stay as given and no fault seam call is counted.
void write_host(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A file that cannot be opened comes back as an empty string, so a test that expects an empty file
// has to check separately that it exists.
std::string read_host(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs fn in a forked child; its result (a small number) is the exit status.
int in_child(const std::function<int()>& fn) {
  // Empties the stdio buffers first; otherwise the child would start with a copy of the pending
  // output and could print it a second time.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  // _exit leaves without running the parent's exit handlers or static destructors in the child.
  // The mask keeps the low eight bits, which is all an exit status carries: a DOS code such as 39
  // survives, -1 would arrive as 255.
  if (pid == 0) ::_exit(fn() & 0xff);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 stands for a child that did not exit normally, for instance one killed by a signal; it
  // cannot be confused with a status from 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process that opens a file and holds it until destroyed.  result()
// is 0 when its open succeeded, else the DOS error code it got.
class ChildHolder {
 public:
  // One pipe runs to the child and one back. The child calls open, reports one byte and then
  // waits; the constructor blocks until that byte arrives, so when it returns the child's open has
  // already succeeded or failed and the parent can test against it.
  explicit ChildHolder(const std::function<dos::Handle()>& open) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    std::fflush(nullptr);
    pid_ = ::fork();
    // The child drops its copies of the parent's pipe ends. If it kept down[1], it would itself
    // hold the write end open and its read below would never see the end of the pipe.
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      dos::Handle h = open();
      // last_error() is read only when the open failed, because a success leaves an older code in
      // place.
      char code = char(h == dos::kNoHandle ? dos::last_error() : 0);
      if (::write(up[1], &code, 1) != 1) ::_exit(1);
      char dummy;
      // The parent never writes to this pipe. The read blocks until the last write end is closed,
      // which release() does, and then returns 0; the death of the parent ends the wait in the
      // same way.
      while (::read(down[0], &dummy, 1) > 0) {
      }
      dos::close_file(h);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
    char code = -1;
    // The parent has closed its copy of up[1], so if the child dies before reporting, or the fork
    // failed, this read returns 0 instead of blocking and result() becomes nonzero.
    if (::read(from_child_, &code, 1) != 1) code = -1;
    result_ = code;
  }
  ~ChildHolder() { release(); }
  // Closing the pipe tells the child to let go of the file, and waitpid returns only once it has
  // exited. The caller can therefore count on the file being free afterwards. Setting pid_ to -1
  // makes a second call do nothing, which the destructor needs after an explicit release().
  void release() {
    if (pid_ <= 0) return;
    ::close(to_child_);
    ::close(from_child_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int result() const { return result_; }

 private:
  // Above zero only while there is a child still to be reaped.
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int result_ = -1;
};

// Gives each test an empty temporary directory as the current directory, so bare DOS names like
// "SHARED.DAT" resolve there, also in forked children, which inherit it. The fault seam and the
// last error code outlive a single test, so they are cleared as well.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/vlplatform.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    // Tests count calls from zero: FaultSeamFailsTheNthCall expects exactly one Op::Open after its
    // first open.
    dos::fault::reset();
    dos::set_last_error(0);
  }
  // Clears what would carry over to the next test in the same process: armed faults, the drive
  // variables and the current directory.
  void TearDown() override {
    dos::fault::reset();
    ::unsetenv("VLRESYNC_DRIVE_C");
    ::unsetenv("VLRESYNC_DRIVE_D");
    // Leaves the test directory before it is removed, so the process is not left in a directory
    // that no longer exists.
    fs::current_path(old_cwd_);
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    fs::remove_all(dir_, ec);
  }

  // A host path under the test directory.
  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  fs::path old_cwd_;
};

// ---------------------------------------------------------------------------
// Paths

TEST_F(PlatformTest, HostPathMapsSeparatorsDrivesAndLetterCase) {
  fs::create_directory(at("Held"));
  write_host(at("Held/Report.Zip"), "r");
  write_host(at("lower.txt"), "l");
  write_host(at("UPPER.TXT"), "u");
  // Dup.txt and DUP.txt can stand side by side only on a case-sensitive file system, which this
  // test therefore needs.
  write_host(at("Dup.txt"), "1");
  write_host(at("DUP.txt"), "2");
  write_host(at("VMESSAGE"), "m");
  ::setenv("VLRESYNC_DRIVE_C", dir_.c_str(), 1);
  // The test directory spelled with backslashes and no drive, for the case of a path that starts
  // at the host's root.
  std::string rooted = dir_;
  for (char& c : rooted)
    if (c == '/') c = '\\';

  // Relative input gives a relative host path, while "C:" is replaced by the value of
  // VLRESYNC_DRIVE_C, with or without a backslash after the colon. In "c:held\\x.txt" the
  // directory exists and takes its real spelling, Held; x.txt does not exist and, as the last
  // part, becomes X.TXT. Doubled separators collapse into one.
  struct Case {
    std::string dos;
    std::string host;
  } cases[] = {
      {"VL01CDB.DBD", "VL01CDB.DBD"},
      {".\\VL01CDB.DBD", "VL01CDB.DBD"},
      {"new.dat", "NEW.DAT"},              // a new name is upper-cased
      {"LOWER.TXT", "lower.txt"},          // existing names in either case
      {"upper.txt", "UPPER.TXT"},
      {"held\\report.zip", "Held/Report.Zip"},
      {"HELD/REPORT.ZIP", "Held/Report.Zip"},
      {"held\\\\new.zip", "Held/NEW.ZIP"},
      {"nodir\\file.txt", "nodir/FILE.TXT"},  // only the last is upper-cased
      {"Dup.txt", "Dup.txt"},              // the exact name first
      {"dup.TXT", "DUP.txt"},              // else the lowest in byte order
      {"VMESSAGE.", "VMESSAGE"},           // an empty extension is no dot
      {"", "."},
      {"C:\\HELD\\REPORT.ZIP", dir_ + "/Held/Report.Zip"},
      {"c:held\\x.txt", dir_ + "/Held/X.TXT"},
      {"C:", dir_},
      {rooted + "\\held\\report.zip", dir_ + "/Held/Report.Zip"},
      {"\\", "/"},
  };
  for (const Case& c : cases) {
    std::string host;
    EXPECT_TRUE(dos::host_path(c.dos.c_str(), host)) << c.dos;
    EXPECT_EQ(host, c.host) << c.dos;
  }
}

// D: has its variable set but empty, and E: gets none from this test; both must count as unmapped.
TEST_F(PlatformTest, UnmappedDriveIsInvalidDrive) {
  ::setenv("VLRESYNC_DRIVE_D", "", 1);
  for (const char* path : {"D:\\X", "e:FILE"}) {
    dos::set_last_error(0);
    std::string host = "stale";
    EXPECT_FALSE(dos::host_path(path, host)) << path;
    EXPECT_EQ(dos::last_error(), dos::kErrInvalidDrive) << path;
    // Opening goes through the same mapping, so it fails with the drive error and not with a file
    // or path error.
    EXPECT_EQ(dos::open_file(path, dos::kReadWrite), dos::kNoHandle);
    EXPECT_EQ(dos::last_error(), dos::kErrInvalidDrive);
  }
}

// ".." never climbs above a drive or the root (DOS finds none in a root
// directory); below them, and in a path relative to the current
// directory, it goes up as usual.
TEST_F(PlatformTest, DotDotAboveTheDriveOrTheRootIsPathNotFound) {
  fs::create_directory(at("Held"));
  write_host(at("Held/A.ZIP"), "a");
  ::setenv("VLRESYNC_DRIVE_C", at("Held").c_str(), 1);
  // In "c:\\A.ZIP\\..\\.." the first ".." only returns to the drive's top and the second would
  // leave it; "\\TMP\\..\\.." does the same at the root.
  for (const char* path : {"C:\\..\\X", "C:..", "c:\\A.ZIP\\..\\..", "\\..", "\\TMP\\..\\.."}) {
    dos::set_last_error(0);
    std::string host;
    EXPECT_FALSE(dos::host_path(path, host)) << path;
    EXPECT_EQ(dos::last_error(), dos::kErrPathNotFound) << path;
  }
  // C: stands for Held, so plain joining would turn this path into the real Held/A.ZIP. Find and
  // delete must both refuse it, and the file's survival shows that nothing was removed.
  EXPECT_FALSE(dos::find_first("C:\\..\\Held\\A.ZIP"));
  EXPECT_EQ(dos::delete_file("C:\\..\\Held\\A.ZIP"), -1);
  EXPECT_TRUE(fs::exists(at("Held/A.ZIP")));

  std::string host;
  // X does not exist, yet the path is accepted: ".." is weighed by depth and stays in the host
  // path as written, without being folded away.
  EXPECT_TRUE(dos::host_path("C:\\X\\..\\A.ZIP", host));
  EXPECT_EQ(host, at("Held") + "/X/../A.ZIP");
  EXPECT_TRUE(dos::host_path("Held\\..\\..\\Y", host));
  EXPECT_EQ(host, "Held/../../Y");
}

// ---------------------------------------------------------------------------
// Error codes

TEST(DosErrorTest, ErrnoTable) {
  // The expected codes are plain numbers, not the kErr names, so a change to one of those
  // constants does not carry over into the expectations.
  struct Case {
    int err;
    int dos;
  } cases[] = {
      {ENOENT, 2}, {ENOTDIR, 3}, {EMFILE, 4}, {ENFILE, 4}, {EACCES, 5},
      {EPERM, 5},  {EROFS, 5},   {EISDIR, 5}, {EBADF, 6},  {ENOMEM, 8},
      {ENOSPC, 39}, {EIO, 31},   {ENOLCK, 36}, {EEXIST, 80},
  };
  for (const Case& c : cases) EXPECT_EQ(dos::dos_error_from_errno(c.err), c.dos) << c.err;
}

TEST_F(PlatformTest, FailedOpensKeepTheirDosCode) {
  fs::create_directory(at("SUB"));
  // POSIX reports ENOENT both for a missing file and for a missing directory on the way, so
  // telling the first two cases apart takes more than the errno table. Likewise open() grants a
  // read-only open of a directory, which must be refused here for SUB.
  struct Case {
    const char* path;
    int code;
  } cases[] = {
      {"MISSING.DAT", dos::kErrFileNotFound},
      {"NODIR\\MISSING.DAT", dos::kErrPathNotFound},
      {"SUB", dos::kErrAccessDenied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos::open_shared(c.path, dos::kReadOnly, dos::kShareDenyNone), dos::kNoHandle);
    EXPECT_EQ(dos::last_error(), c.code) << c.path;
    EXPECT_EQ(dos::open_file(c.path, dos::kReadWrite), dos::kNoHandle);
    EXPECT_EQ(dos::last_error(), c.code) << c.path;
  }
  // A successful call leaves the code of the last failure alone.
  write_host(at("THERE.DAT"), "x");
  dos::Handle h = dos::open_file("there.dat", dos::kReadWrite);
  ASSERT_NE(h, dos::kNoHandle);
  // The code is still the one left by the last failing case, SUB.
  EXPECT_EQ(dos::last_error(), dos::kErrAccessDenied);
  dos::close_file(h);
  // A closed handle is an error even for a transfer of zero bytes, so the handle has to be checked
  // before the length.
  EXPECT_EQ(dos::read_file(h, nullptr, 0), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrBadHandle);
  EXPECT_EQ(dos::read_file(dos::kNoHandle, nullptr, 0), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrBadHandle);
}

// ---------------------------------------------------------------------------
// Files: transfers

TEST_F(PlatformTest, CreateWriteSeekRead) {
  // Eleven bytes, one more than is written below. Without truncation the final "t" would remain
  // and the seek to the end would give 11, not 10.
  write_host(at("OLD.DAT"), "old content");
  dos::Handle h = dos::create_file("old.dat");  // truncates the existing one
  ASSERT_NE(h, dos::kNoHandle);
  EXPECT_EQ(dos::write_file(h, "0123456789", 10), 10);
  EXPECT_EQ(dos::seek_file(h, 0, dos::SeekFrom::End), 10);
  EXPECT_EQ(dos::seek_file(h, 4), 4);
  char buf[16] = {};
  EXPECT_EQ(dos::read_file(h, buf, sizeof buf), 6);  // up to the end
  EXPECT_EQ(std::string(buf, 6), "456789");
  // At the end of the file a read returns 0, which is no error; -1 is kept for failures.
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
    // The refused write leaves the handle usable and its position at the start.
    EXPECT_EQ(dos::read_file(h, buf, 3), 3);
    dos::close_file(h);
  }
  EXPECT_EQ(read_host(at("OLD.DAT")), "0123456789");
}

// Follows one file through its states: "0123456789", then "01ab456789", then "01ab456789XY", and
// at last "01ab45Q789XY". Reads and writes share one position per handle.
TEST_F(PlatformTest, EachHandleKeepsItsOwnPosition) {
  dos::Handle h = dos::create_file("POS.DAT");
  ASSERT_NE(h, dos::kNoHandle);
  EXPECT_EQ(dos::write_file(h, "0123456789", 10), 10);
  EXPECT_EQ(dos::seek_file(h, 2), 2);
  EXPECT_EQ(dos::write_file(h, "ab", 2), 2);  // over bytes 2 and 3
  char buf[16] = {};
  EXPECT_EQ(dos::read_file(h, buf, 4), 4);     // on from the write
  EXPECT_EQ(std::string(buf, 4), "4567");
  EXPECT_EQ(dos::seek_file(h, 0, dos::SeekFrom::End), 10);
  EXPECT_EQ(dos::write_file(h, "XY", 2), 2);  // appended
  // The offset parameter is unsigned, but counted from the end it is taken as signed: the file is
  // 12 bytes long, so -3 leads to position 9.
  EXPECT_EQ(dos::seek_file(h, std::uint32_t(-3), dos::SeekFrom::End), 9);
  EXPECT_EQ(dos::read_file(h, buf, sizeof buf), 3);  // short at the end
  EXPECT_EQ(std::string(buf, 3), "9XY");
  EXPECT_EQ(dos::read_file(h, buf, sizeof buf), 0);

  // A failed seek, from the end to before the start or through the seam,
  // leaves the position alone.
  EXPECT_EQ(dos::seek_file(h, 4), 4);
  // 12 - 20 would be -8, before the start of the file.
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
  // Moves h away so that the next read shows g still at its own start.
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
  // The alphabet does not divide a page evenly: byte 0 is "a" but byte 4096 is "o", as 4096 % 26
  // is 14. A read taken from the wrong page therefore shows.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
  write_host(at("VIEW.DAT"), content);
  dos::Handle h = dos::open_file("VIEW.DAT", dos::kReadWrite);
  ASSERT_NE(h, dos::kNoHandle);
  // The view ends inside the second 4096-byte page and covers less than half of the 12288 bytes,
  // so the reads below can fall inside it, across its end and beyond it.
  ASSERT_TRUE(dos::map_reads(h, 5000));
  char buf[64] = {};
  // Reads served from the view must still pass through the fault seam; the count is taken here to
  // compare after two of them.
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
  // Position 207 is right behind the seven bytes just written at 200, so one read of 12 covers
  // both writes.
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
  // The file is now 12291 bytes long, so -4 leads to 12287, the last byte of the old content.
  // Eight bytes are asked for and four are left.
  EXPECT_EQ(dos::seek_file(h, std::uint32_t(-4), dos::SeekFrom::End), long(content.size()) - 1);
  EXPECT_EQ(dos::read_file(h, buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), content.substr(content.size() - 1) + "END");
  // Cuts away the second page while the view still covers part of it. Touching a mapped page
  // wholly past the end of the file raises SIGBUS, so a read has to go by the file's present size
  // and not by the size of the view.
  ASSERT_EQ(::truncate(at("VIEW.DAT").c_str(), 4096), 0);
  // Shortened behind the handle's back: the read comes short, as without
  // a view, instead of touching a page that no longer exists.
  EXPECT_EQ(dos::seek_file(h, 4096 + 10), 4096 + 10);
  EXPECT_EQ(dos::read_file(h, buf, 10), 0);
  EXPECT_EQ(dos::seek_file(h, 4090), 4090);
  // From 4090 only six bytes remain before the new end at 4096.
  EXPECT_EQ(dos::read_file(h, buf, 10), 6);
  EXPECT_EQ(std::string(buf, 6), content.substr(4090, 6));
  dos::close_file(h);

  // Handles that cannot be mapped: closed ones.
  EXPECT_FALSE(dos::map_reads(h, 5000));
}

// ---------------------------------------------------------------------------
// Sharing

struct SharingCase {
  // Names the mode held first and then the one asked for second; SCOPED_TRACE prints it with a
  // failure.
  const char* name;
  unsigned first;   // 0xff: open_file
  unsigned second;  // 0xff: open_file
  // True when the second open must succeed while the first is still held.
  bool coexist;
};

// Needs SHARED.DAT in the current directory. The share value 0xff selects open_file, which takes
// no sharing mode. The caller closes the handle.
dos::Handle open_as(unsigned share, int access = dos::kReadWrite) {
  if (share == 0xff) return dos::open_file("SHARED.DAT", access);
  return dos::open_shared("SHARED.DAT", access, share);
}

// The modes fall into two groups: deny-read-write and deny-read shut everyone else out, the others
// do not. Two opens coexist only if neither is of the first group, whichever comes first. The
// plain open_file rows turn out like deny-none.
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
    // A success does not clear the code, so it is zeroed here for the check against 0 below.
    dos::set_last_error(0);
    dos::Handle b = open_as(c.second);
    if (c.coexist) {
      EXPECT_NE(b, dos::kNoHandle);
      EXPECT_EQ(dos::last_error(), 0);
    } else {
      EXPECT_EQ(b, dos::kNoHandle);
      EXPECT_EQ(dos::last_error(), dos::kErrSharingViolation);
    }
    // In the refused cases b is kNoHandle, so the test relies on close_file accepting that value.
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
      // The inner block ends the child's life: its destructor waits for the exit, so the child's
      // hold is gone before the parent opens the file as first holder below.
      ChildHolder child([&] { return open_as(c.first); });
      ASSERT_EQ(child.result(), 0);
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
    // The forked child inherits the parent's open handle, but its own new open must still be
    // judged against it. Its handle needs no close, since the exit gives it up.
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
  ChildHolder child([] { return open_as(dos::kShareDenyReadWrite); });
  ASSERT_EQ(child.result(), 0);
  // Opening with O_TRUNC would empty the file before any conflict could be noticed. The intact
  // "data" afterwards shows that the sharing check comes before the truncation.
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
  // POSIX unlink would remove an open file without complaint, so the refusal has to come from the
  // dos layer. Even a plain open_file, which keeps no other opener out, is enough to block the
  // delete.
  EXPECT_EQ(dos::delete_file("HELD.ZIP"), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrSharingViolation);
  // Nor may another process delete it.
  EXPECT_EQ(in_child([] { return dos::delete_file("HELD.ZIP") == 0 ? 0 : dos::last_error(); }),
            dos::kErrSharingViolation);
  EXPECT_TRUE(fs::exists(at("HELD.ZIP")));
  dos::close_file(h);

  {  // Held by another process.
    ChildHolder child([] { return dos::open_file("HELD.ZIP", dos::kReadWrite); });
    ASSERT_EQ(child.result(), 0);
    EXPECT_EQ(dos::delete_file("HELD.ZIP"), -1);
    EXPECT_EQ(dos::last_error(), dos::kErrSharingViolation);
    EXPECT_TRUE(fs::exists(at("HELD.ZIP")));
  }
  // The handle is closed and the child has been waited for, so nobody holds the file any more.
  EXPECT_EQ(dos::delete_file("held.zip"), 0);
  EXPECT_FALSE(fs::exists(at("HELD.ZIP")));
}

TEST_F(PlatformTest, DeleteOfWhatIsNoFile) {
  fs::create_directory(at("SUB"));
  // A missing directory is told apart from a missing file, as for opens. Unlinking a directory
  // fails with EISDIR or EPERM depending on the system, and both map to access denied.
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
  // The directory exists, but only files count as found.
  EXPECT_FALSE(dos::find_first("SUB"));
  EXPECT_FALSE(dos::find_first("NONE.ZIP"));
  EXPECT_FALSE(dos::find_first("NODIR\\PLAIN.ZIP"));
}

TEST_F(PlatformTest, FileDateTimeWordsInLocalTime) {
  write_host(at("STAMP.DAT"), "s");
  struct Case {
    int year, month, day, hour, minute, second;
    // The date word is (year - 1980) << 9 | month << 5 | day, the time word hour << 11 | minute <<
    // 5 | second / 2. For 2024 the year field is 44. Seconds 6 and 7 both store 3, so an odd
    // second is rounded down. 0x0021 is the first of January 1980.
    unsigned date, time;
  } cases[] = {
      {2024, 3, 14, 9, 5, 6, (44u << 9) | (3u << 5) | 14u, (9u << 11) | (5u << 5) | 3u},
      {2024, 3, 14, 9, 5, 7, (44u << 9) | (3u << 5) | 14u, (9u << 11) | (5u << 5) | 3u},
      {1992, 12, 31, 23, 59, 58, (12u << 9) | (12u << 5) | 31u, (23u << 11) | (59u << 5) | 29u},
      {1980, 1, 1, 0, 0, 0, 0x0021, 0x0000},
      {1975, 6, 1, 12, 0, 0, 0x0021, 0x0000},  // before 1980: its first moment
  };
  for (const Case& c : cases) {
    struct tm tm {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // -1 lets mktime work out whether daylight saving time applied on that date, so the local hour
    // comes back as given in any time zone.
    tm.tm_isdst = -1;
    struct timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("STAMP.DAT").c_str(), times, 0), 0);
    dos::Handle h = dos::open_shared("STAMP.DAT", dos::kReadOnly, dos::kShareDenyNone);
    ASSERT_NE(h, dos::kNoHandle);
    std::uint16_t date = 0, time = 0;
    EXPECT_EQ(dos::file_date_time(h, date, time), 0);
    dos::close_file(h);
    EXPECT_EQ(date, c.date) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(time, c.time) << c.hour << ":" << c.minute << ":" << c.second;
    // The 1975 case is left out because its words hold 1980 and not the year of the case.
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

// ---------------------------------------------------------------------------
// Text append

TEST_F(PlatformTest, TextAppendWritesCrLfAtTheEnd) {
  {
    dos::TextAppend t;
    ASSERT_TRUE(t.open("vmessage.1"));  // created, upper-cased
    // Only the line feed is translated, to "\r\n"; the "\b" bytes pass through unchanged.
    EXPECT_TRUE(t.write("7\bJONES\b\n"));
  }  // closed by the destructor
  EXPECT_EQ(read_host(at("VMESSAGE.1")), "7\bJONES\b\r\n");

  dos::TextAppend t;
  ASSERT_TRUE(t.open("VMESSAGE.1"));
  EXPECT_TRUE(t.write("a\nb\n"));
  // Each line feed becomes two bytes, so this one call puts out 1400.
  std::string many(700, '\n');  // more than one buffer of line ends
  EXPECT_TRUE(t.write(many));
  t.close();
  EXPECT_FALSE(t.is_open());
  std::string expect = "7\bJONES\b\r\na\r\nb\r\n";
  for (int i = 0; i < 700; ++i) expect += "\r\n";
  EXPECT_EQ(read_host(at("VMESSAGE.1")), expect);
}

TEST_F(PlatformTest, TextAppendIsRefusedByAnExclusiveHolder) {
  write_host(at("VMESSAGE.2"), "old\r\n");
  ChildHolder child([] { return dos::open_shared("VMESSAGE.2", dos::kReadWrite, dos::kShareDenyReadWrite); });
  ASSERT_EQ(child.result(), 0);
  dos::TextAppend t;
  EXPECT_FALSE(t.open("VMESSAGE.2"));
  EXPECT_EQ(dos::last_error(), dos::kErrSharingViolation);
  // After the refused open there is no file behind t, so the write must fail too.
  EXPECT_FALSE(t.write("x\n"));
  // Waits for the child to exit, so the open on the next line cannot run into a hold that is still
  // being given up. The same TextAppend is used again after its failed open.
  child.release();
  ASSERT_TRUE(t.open("VMESSAGE.2"));
  EXPECT_TRUE(t.write("x\n"));
  t.close();
  EXPECT_EQ(read_host(at("VMESSAGE.2")), "old\r\nx\r\n");
}

// ---------------------------------------------------------------------------
// Fault seam

TEST_F(PlatformTest, FaultSeamFailsTheNthCall) {
  write_host(at("DATA.DAT"), "abcdefgh");
  dos::Handle h = dos::open_file("DATA.DAT", dos::kReadWrite);
  ASSERT_NE(h, dos::kNoHandle);
  EXPECT_EQ(dos::fault::calls(Op::Open), 1);

  char buf[4];
  // The count starts at the arming and is 1-based: the first read passes, the second fails, and
  // after that the fault is spent. Failed calls are counted too, which makes three.
  dos::fault::arm(Op::Read, 2, dos::kErrReadFault);
  EXPECT_EQ(dos::read_file(h, buf, 2), 2);
  EXPECT_EQ(dos::read_file(h, buf, 2), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrReadFault);
  EXPECT_EQ(dos::read_file(h, buf, 2), 2);  // fired once
  EXPECT_EQ(std::string(buf, 2), "cd");      // the failed read moved nothing
  EXPECT_EQ(dos::fault::calls(Op::Read), 3);

  // The fourth argument limits the transfer: three of the ten bytes are written and 3 is returned,
  // not -1. With the "Z" after them the file ends in "012Z".
  dos::fault::arm(Op::Write, 1, 5, 3);  // a short write
  EXPECT_EQ(dos::seek_file(h, 0, dos::SeekFrom::End), 8);
  EXPECT_EQ(dos::write_file(h, "0123456789", 10), 3);
  EXPECT_EQ(dos::write_file(h, "Z", 1), 1);
  dos::fault::arm(Op::Read, 1, 5, 1);  // a short read
  EXPECT_EQ(dos::seek_file(h, 0), 0);
  EXPECT_EQ(dos::read_file(h, buf, 4), 1);

  dos::fault::arm(Op::Seek, 1, dos::kErrGeneralFailure);
  EXPECT_EQ(dos::seek_file(h, 0), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrGeneralFailure);
  dos::close_file(h);
  EXPECT_EQ(read_host(at("DATA.DAT")), "abcdefgh012Z");

  // Each call runs twice, first with the fault armed and then without. The order matters: the
  // second Create leaves NEW.DAT behind for the Delete case to remove.
  struct Case {
    Op op;
    std::function<bool()> call;  // true when the call succeeded
  } cases[] = {
      {Op::Open, [] {
         dos::Handle x = dos::open_shared("DATA.DAT", dos::kReadOnly, dos::kShareDenyNone);
         dos::close_file(x);
         return x != dos::kNoHandle;
       }},
      {Op::Open, [] {
         dos::TextAppend t;
         return t.open("DATA.DAT");
       }},
      {Op::Create, [] {
         dos::Handle x = dos::create_file("NEW.DAT");
         dos::close_file(x);
         return x != dos::kNoHandle;
       }},
      {Op::Delete, [] { return dos::delete_file("NEW.DAT") == 0; }},
  };
  for (const Case& c : cases) {
    long before = dos::fault::calls(c.op);
    dos::fault::arm(c.op, 1, dos::kErrSharingBufferExceeded);
    dos::set_last_error(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(dos::last_error(), dos::kErrSharingBufferExceeded);
    EXPECT_TRUE(c.call());
    // Both the failed and the successful call count, and each may pass the seam only once for its
    // operation.
    EXPECT_EQ(dos::fault::calls(c.op), before + 2);
  }
  EXPECT_FALSE(fs::exists(at("NEW.DAT")));  // the failed delete left it, the next one took it

  dos::fault::arm(Op::Open, 1);
  // A count of 0 takes back the fault armed just before, so the following open succeeds.
  dos::fault::arm(Op::Open, 0);  // disarmed
  h = dos::open_file("DATA.DAT", dos::kReadWrite);
  EXPECT_NE(h, dos::kNoHandle);
  dos::close_file(h);
  dos::fault::reset();
  EXPECT_EQ(dos::fault::calls(Op::Open), 0);
}

// ---------------------------------------------------------------------------
// Clock and console

TEST(DosClockTest, DateAndTimeFollowTheLocalClock) {
  // Samples the C clock before and after the dos calls, so a change of day between them can be
  // noticed.
  std::time_t before = std::time(nullptr);
  dos::Date d = dos::system_date();
  dos::Time t = dos::system_time();
  std::time_t after = std::time(nullptr);
  struct tm tm {};
  localtime_r(&before, &tm);
  struct tm tm_after {};
  localtime_r(&after, &tm_after);
  if (tm.tm_mday == tm_after.tm_mday) {  // not across midnight
    EXPECT_EQ(d.year, tm.tm_year + 1900);
    EXPECT_EQ(d.month, tm.tm_mon + 1);
    EXPECT_EQ(d.day, tm.tm_mday);
    EXPECT_EQ(t.hour, tm_after.tm_hour);
  }
  // Minute and hundredths may move on between the samples, so only their ranges are checked.
  EXPECT_GE(t.minute, 0);
  EXPECT_LE(t.minute, 59);
  EXPECT_GE(t.hundredths, 0);
  EXPECT_LE(t.hundredths, 99);
}

TEST(DosConsoleTest, OutputAndErrorInterleaveInOrder) {
  char path[] = "/tmp/vlconsole.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Sends out text already waiting in stdio, so that it reaches the real output and not the
  // temporary file.
  std::fflush(nullptr);
  // Keeps the real descriptors for later. Both 1 and 2 are then pointed at the same open file,
  // whose single position makes each write land right behind the one before.
  int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  // The four functions have to pass their text on before the next call and before the descriptors
  // are restored; text held in a buffer would land out of order or on the real output.
  dos::out("a");
  dos::err("b");
  dos::outf("%d", 3);
  dos::errf("%s", "d");
  dos::out(std::string("e\n"));
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(fd);
  // Checked only after the descriptors are restored, so a failure message is not written into the
  // file.
  EXPECT_EQ(read_host(path), "ab3de\n");
  ::unlink(path);
}

}  // namespace
