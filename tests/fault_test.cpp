// The fault seam: the Nth call of an operation fails or moves fewer bytes.

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/platform_fixture.h"

namespace {
namespace fs = std::filesystem;
using dos::fault::Op;
using testing_support::PlatformTest;
using testing_support::read_host;
using testing_support::write_host;

// ---------------------------------------------------------------------------
// Fault seam

TEST_F(PlatformTest, FaultSeamFailsTheNthCall) {
  write_host(at("DATA.DAT"), "abcdefgh");
  dos::Handle h = dos::open_file("DATA.DAT", dos::kReadWrite);
  ASSERT_NE(h, dos::kNoHandle);
  EXPECT_EQ(dos::fault::calls(Op::Open), 1);

  char buf[4];
  // The armed code is what last_error gives once the fault fires, and the fault is used up by that
  // one call.
  dos::fault::arm(Op::Read, 2, dos::kErrReadFault);
  EXPECT_EQ(dos::read_file(h, buf, 2), 2);
  EXPECT_EQ(dos::read_file(h, buf, 2), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrReadFault);
  EXPECT_EQ(dos::read_file(h, buf, 2), 2);  // fired once
  EXPECT_EQ(std::string(buf, 2), "cd");     // the failed read moved nothing
  EXPECT_EQ(dos::fault::calls(Op::Read), 3);

  // A fault with a byte count does not fail the call, which returns the count: 3 of the 10 bytes.
  // So "012" is appended behind the 8 bytes of the file, and the Z of the next write lands right
  // after it.
  dos::fault::arm(Op::Write, 1, 5, 3);  // a short write
  EXPECT_EQ(dos::seek_file(h, 0, dos::SeekFrom::End), 8);
  EXPECT_EQ(dos::write_file(h, "0123456789", 10), 3);
  EXPECT_EQ(dos::write_file(h, "Z", 1), 1);
  // The nth call is counted from the arming: three reads have been made already, yet 1 means the
  // very next one.
  dos::fault::arm(Op::Read, 1, 5, 1);  // a short read
  EXPECT_EQ(dos::seek_file(h, 0), 0);
  EXPECT_EQ(dos::read_file(h, buf, 4), 1);

  dos::fault::arm(Op::Seek, 1, dos::kErrGeneralFailure);
  EXPECT_EQ(dos::seek_file(h, 0), -1);
  EXPECT_EQ(dos::last_error(), dos::kErrGeneralFailure);
  dos::close_file(h);
  EXPECT_EQ(read_host(at("DATA.DAT")), "abcdefgh012Z");

  struct Case {
    Op op;
    std::function<bool()> call;  // true when the call succeeded
  } cases[] = {
      {Op::Open,
       [] {
         // The close runs after a failed open too, on kNoHandle, and must leave last_error alone,
         // since the loop reads the code only afterwards.
         dos::Handle x = dos::open_shared("DATA.DAT", dos::kReadOnly, dos::kShareDenyNone);
         dos::close_file(x);
         return x != dos::kNoHandle;
       }},
      {Op::Open,
       [] {
         dos::TextAppend t;
         return t.open("DATA.DAT");
       }},
      {Op::Create,
       [] {
         dos::Handle x = dos::create_file("NEW.DAT");
         dos::close_file(x);
         return x != dos::kNoHandle;
       }},
      {Op::Delete, [] { return dos::delete_file("NEW.DAT") == 0; }},
  };
  // The order of the cases matters: the second call of the create case leaves NEW.DAT behind, and
  // the delete case needs it there. Counts add up over the test, so each is compared with its
  // value before the case.
  for (const Case& c : cases) {
    long before = dos::fault::calls(c.op);
    dos::fault::arm(c.op, 1, dos::kErrSharingBufferExceeded);
    // Cleared so that the code left by the case before cannot satisfy the check.
    dos::set_last_error(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(dos::last_error(), dos::kErrSharingBufferExceeded);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(dos::fault::calls(c.op), before + 2);
  }
  EXPECT_FALSE(fs::exists(at("NEW.DAT")));  // the failed delete left it, the next one took it

  dos::fault::arm(Op::Open, 1);
  dos::fault::arm(Op::Open, 0);  // disarmed
  h = dos::open_file("DATA.DAT", dos::kReadWrite);
  EXPECT_NE(h, dos::kNoHandle);
  dos::close_file(h);
  dos::fault::reset();
  EXPECT_EQ(dos::fault::calls(Op::Open), 0);
}

}  // namespace
