// DOS paths on the host: separators, drive mapping from the environment,
// letter case, and paths that climb above their drive or root.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "tests/support/platform_fixture.h"

namespace {
namespace fs = std::filesystem;
using testing_support::PlatformTest;
using testing_support::write_host;

// ---------------------------------------------------------------------------
// Paths

TEST_F(PlatformTest, HostPathMapsSeparatorsDrivesAndLetterCase) {
  fs::create_directory(at("Held"));
  write_host(at("Held/Report.Zip"), "r");
  write_host(at("lower.txt"), "l");
  write_host(at("UPPER.TXT"), "u");
  write_host(at("Dup.txt"), "1");
  write_host(at("DUP.txt"), "2");
  write_host(at("VMESSAGE"), "m");
  ::setenv("VLRESYNC_DRIVE_C", dir_.c_str(), 1);
  std::string rooted = dir_;
  for (char& c : rooted)
    if (c == '/') c = '\\';

  struct Case {
    std::string dos;
    std::string host;
  } cases[] = {
      {"VL01CDB.DBD", "VL01CDB.DBD"},
      {".\\VL01CDB.DBD", "VL01CDB.DBD"},
      {"new.dat", "NEW.DAT"},      // a new name is upper-cased
      {"LOWER.TXT", "lower.txt"},  // existing names in either case
      {"upper.txt", "UPPER.TXT"},
      {"held\\report.zip", "Held/Report.Zip"},
      {"HELD/REPORT.ZIP", "Held/Report.Zip"},
      {"held\\\\new.zip", "Held/NEW.ZIP"},
      {"nodir\\file.txt", "nodir/FILE.TXT"},  // only the last is upper-cased
      {"Dup.txt", "Dup.txt"},                 // the exact name first
      {"dup.TXT", "DUP.txt"},                 // else the lowest in byte order
      {"VMESSAGE.", "VMESSAGE"},              // an empty extension is no dot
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

TEST_F(PlatformTest, UnmappedDriveIsInvalidDrive) {
  ::setenv("VLRESYNC_DRIVE_D", "", 1);
  for (const char* path : {"D:\\X", "e:FILE"}) {
    dos::set_last_error(0);
    std::string host = "stale";
    EXPECT_FALSE(dos::host_path(path, host)) << path;
    EXPECT_EQ(dos::last_error(), dos::kErrInvalidDrive) << path;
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
  for (const char* path : {"C:\\..\\X", "C:..", "c:\\A.ZIP\\..\\..", "\\..", "\\TMP\\..\\.."}) {
    dos::set_last_error(0);
    std::string host;
    EXPECT_FALSE(dos::host_path(path, host)) << path;
    EXPECT_EQ(dos::last_error(), dos::kErrPathNotFound) << path;
  }
  EXPECT_FALSE(dos::find_first("C:\\..\\Held\\A.ZIP"));
  EXPECT_EQ(dos::delete_file("C:\\..\\Held\\A.ZIP"), -1);
  EXPECT_TRUE(fs::exists(at("Held/A.ZIP")));

  std::string host;
  EXPECT_TRUE(dos::host_path("C:\\X\\..\\A.ZIP", host));
  EXPECT_EQ(host, at("Held") + "/X/../A.ZIP");
  EXPECT_TRUE(dos::host_path("Held\\..\\..\\Y", host));
  EXPECT_EQ(host, "Held/../../Y");
}

}  // namespace
