// Text append: lines with CR LF at the end of a file, and its refusal while
// another process holds the file exclusively.

#include <string>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "tests/support/app_run.h"
#include "tests/support/platform_fixture.h"

namespace {

using testing_support::HeldFile;
using testing_support::PlatformTest;
using testing_support::read_host;
using testing_support::write_host;

// ---------------------------------------------------------------------------
// Text append

TEST_F(PlatformTest, TextAppendWritesCrLfAtTheEnd) {
  {
    dos::TextAppend t;
    ASSERT_TRUE(t.open("vmessage.1"));  // created, upper-cased
    EXPECT_TRUE(t.write("7\bJONES\b\n"));
  }  // closed by the destructor
  EXPECT_EQ(read_host(at("VMESSAGE.1")), "7\bJONES\b\r\n");

  dos::TextAppend t;
  ASSERT_TRUE(t.open("VMESSAGE.1"));
  EXPECT_TRUE(t.write("a\nb\n"));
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
  HeldFile child(".", [] {
    return dos::open_shared("VMESSAGE.2", dos::kReadWrite, dos::kShareDenyReadWrite);
  });
  ASSERT_EQ(child.error(), 0);
  dos::TextAppend t;
  EXPECT_FALSE(t.open("VMESSAGE.2"));
  EXPECT_EQ(dos::last_error(), dos::kErrSharingViolation);
  EXPECT_FALSE(t.write("x\n"));
  child.release();
  ASSERT_TRUE(t.open("VMESSAGE.2"));
  EXPECT_TRUE(t.write("x\n"));
  t.close();
  EXPECT_EQ(read_host(at("VMESSAGE.2")), "old\r\nx\r\n");
}

}  // namespace
