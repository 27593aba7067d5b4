// DOS error codes: the errno table and the codes failed opens keep.

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "tests/support/platform_fixture.h"

namespace {
namespace fs = std::filesystem;
using testing_support::PlatformTest;
using testing_support::write_host;

// ---------------------------------------------------------------------------
// Error codes

TEST(DosErrorTest, ErrnoTable) {
  // Several errno values share one DOS code: EACCES, EPERM, EROFS and EISDIR all give 5, so a code
  // cannot be turned back into its errno.
  struct Case {
    int err;
    int dos;
  } cases[] = {
      {ENOENT, 2}, {ENOTDIR, 3}, {EMFILE, 4}, {ENFILE, 4},  {EACCES, 5}, {EPERM, 5},   {EROFS, 5},
      {EISDIR, 5}, {EBADF, 6},   {ENOMEM, 8}, {ENOSPC, 39}, {EIO, 31},   {ENOLCK, 36}, {EEXIST, 80},
  };
  for (const Case& c : cases) EXPECT_EQ(dos::dos_error_from_errno(c.err), c.dos) << c.err;
}

TEST_F(PlatformTest, FailedOpensKeepTheirDosCode) {
  // SUB must exist as a directory, or its row would meet a missing name instead; NODIR is never
  // created, so that row fails on the path rather than the file.
  fs::create_directory(at("SUB"));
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
  // Still the code from the table's last row, SUB; reordering the rows changes what is expected
  // here.
  EXPECT_EQ(dos::last_error(), dos::kErrAccessDenied);
  dos::close_file(h);
  // The handle is closed by now. Even a read of zero bytes must give -1, not 0, so the handle
  // counts before the length.
  EXPECT_EQ(dos::read_file(h, nullptr, 0), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrBadHandle);
  EXPECT_EQ(dos::read_file(dos::kNoHandle, nullptr, 0), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrBadHandle);
}

}  // namespace
