// DOS paths on the host: separators, drive mapping from the environment,
// letter case, and paths that climb above their drive or root.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "platform/dos_internal.h"
#include "platform/resolved_path.h"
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

// Paths resolved one after another by one resolver, which takes the
// directory part of a path from the path before when the two share it:
// each the host path that host_path gives, with the same failures, and the
// lookup it hands back that of the host path it gave.
TEST_F(PlatformTest, ResolvingInARowGivesWhatEachPathAloneGives) {
  fs::create_directories(at("Held/Sub"));
  write_host(at("Held/Report.Zip"), "r");
  write_host(at("Held/A.ZIP"), "a");
  write_host(at("Held/Sub/Inner.Zip"), "i");
  write_host(at("Dup.txt"), "1");
  write_host(at("DUP.txt"), "2");
  fs::create_symlink(at("Held"), at("Alias"));
  ::setenv("VLRESYNC_DRIVE_C", dir_.c_str(), 1);
  ::setenv("VLRESYNC_DRIVE_D", "", 1);
  const char* paths[] = {
      "C:\\HELD\\A.ZIP",
      "C:\\HELD\\a.zip",
      "C:\\HELD\\NEW.ZIP",
      "C:\\HELD\\report.zip",
      "C:\\HELD\\.",
      "C:\\HELD\\",
      "C:\\HELD\\A.ZIP",
      "C:\\HELD\\..",
      "C:\\HELD\\...",
      "C:\\HELD\\A.ZIP.",
      "C:\\held\\A.ZIP",
      "C:\\HELD\\SUB\\INNER.ZIP",
      "C:\\HELD\\sub\\x",
      "C:\\HELD\\.\\A.ZIP",
      "C:\\HELD\\.\\NEW",
      "C:\\NODIR\\A.ZIP",
      "C:\\NODIR\\B.ZIP",
      "C:\\NODIR\\.",
      "C:\\..\\X",
      "C:\\..\\Y",
      "C:\\HELD\\..\\..\\Z",
      "C:\\ALIAS\\A.ZIP",
      "C:\\alias\\report.zip",
      "D:\\X\\Y",
      "C:A.ZIP",
      "Held\\A.ZIP",
      "held\\NEW",
      "dup.TXT",
      "Dup.txt",
      "\\",
      "\\tmp\\x",
      "",
      "C:\\nodir\\.",
      "C:\\nodir\\a.zip",
      "C:\\HELD\\A.ZIP\\X",
      "C:\\HELD\\A.ZIP\\Y",
      "C:\\HELD\\/\\A.ZIP",
      "C:/Held/Sub/Inner.Zip",
  };
  // Every path after every other one, so that each meets both a directory
  // part taken over and one resolved anew.
  dos::detail::PathResolver resolver;
  for (const char* before : paths) {
    for (const char* path : paths) {
      std::string alone, in_row;
      dos::set_last_error(0);
      resolver.resolve(before, in_row);
      dos::set_last_error(0);
      const bool ok_alone = dos::host_path(path, alone);
      const int error_alone = dos::last_error();
      dos::set_last_error(0);
      const struct stat* found = nullptr;
      const bool ok = resolver.resolve(path, in_row, &found);
      ASSERT_EQ(ok, ok_alone) << before << " then " << path;
      EXPECT_EQ(dos::last_error(), error_alone) << before << " then " << path;
      if (!ok) continue;
      EXPECT_EQ(in_row, alone) << before << " then " << path;
      struct stat st;
      const bool exists = ::lstat(alone.c_str(), &st) == 0;
      if (found != nullptr) {
        ASSERT_TRUE(exists) << path;
        EXPECT_EQ(found->st_ino, st.st_ino) << path;
        EXPECT_EQ(found->st_mode, st.st_mode) << path;
      }
    }
  }
  // A quiet resolution fails as the other does, but leaves the last error.
  for (const char* path : {"D:\\X\\Y", "C:\\..\\X", "C:\\HELD\\..\\..\\Z"}) {
    std::string host;
    dos::set_last_error(77);
    EXPECT_FALSE(resolver.resolve(path, host, nullptr, true)) << path;
    EXPECT_EQ(dos::last_error(), 77) << path;
    EXPECT_FALSE(resolver.resolve(path, host)) << path;
    EXPECT_NE(dos::last_error(), 77) << path;
  }
  // The exact names of files and directories are found by their lookup.
  for (const char* path : {"C:\\Held\\A.ZIP", "C:\\Held\\Sub", "C:\\Held\\Sub\\Inner.Zip"}) {
    std::string host;
    const struct stat* found = nullptr;
    ASSERT_TRUE(resolver.resolve(path, host, &found));
    EXPECT_NE(found, nullptr) << path;
  }
}

}  // namespace

// The host paths of entries resolved one after another by one
// ResolvedDirectory, which joins a name to the host directory that an
// earlier path of the same directory part resolved to: each what
// resolved_host_path gives for it alone, with the same failures, after any
// path before it (one of another directory, of the same directory in other
// letter case or through a link, one that failed, one whose name is not
// kept as it is).  The paths asked for name entries that stand under
// exactly that name, as the sweep asks for them.
TEST_F(PlatformTest, EntriesResolvedInARowGiveWhatEachPathAloneGives) {
  fs::create_directories(at("Held/Sub"));
  fs::create_directories(at("Real/Files"));
  fs::create_directories(at("Back\\slash"));
  for (const char* name : {"Held/A.ZIP", "Held/Report.Zip", "Held/b.zip", "Held/Sub/Inner.Zip",
                           "Real/Files/A.ZIP", "Real/Files/C.ZIP", "Back\\slash/A.ZIP", "TOP.ZIP"})
    write_host(at(name), name);
  fs::create_symlink(at("Real/Files"), at("Alias"));
  fs::create_symlink(at("Real"), at("Held/Up"));
  fs::create_symlink(at("Back\\slash"), at("BS"));
  ::setenv("VLRESYNC_DRIVE_C", dir_.c_str(), 1);
  ::setenv("VLRESYNC_DRIVE_D", (dir_ + "/Held/").c_str(), 1);
  std::string rooted = dir_;
  for (char& c : rooted)
    if (c == '/') c = '\\';
  // Entries under their exact names.
  const std::vector<std::string> entries = {
      "C:\\HELD\\A.ZIP",
      "C:\\HELD\\Report.Zip",
      "C:\\HELD\\b.zip",
      "C:\\held\\A.ZIP",
      "C:\\held\\b.zip",
      "C:\\ALIAS\\A.ZIP",
      "C:\\ALIAS\\C.ZIP",
      "C:\\REAL\\FILES\\C.ZIP",
      "C:\\HELD\\UP\\FILES\\A.ZIP",
      "C:\\HELD\\SUB\\..\\A.ZIP",
      "C:\\HELD\\.\\b.zip",
      "C:\\HELD\\SUB\\Inner.Zip",
      "C:\\BS\\A.ZIP",
      "C:\\TOP.ZIP",
      "D:\\A.ZIP",
      "D:\\b.zip",
      "D:\\SUB\\Inner.Zip",
      "Held\\A.ZIP",
      "HELD\\b.zip",
      "Alias\\C.ZIP",
      ".\\TOP.ZIP",
      "HELD\\..\\TOP.ZIP",
      rooted + "\\Held\\A.ZIP",
      rooted + "\\Held\\Report.Zip",
      rooted + "\\ALIAS\\A.ZIP",
  };
  // And paths that come before them: others, whose names are not kept as
  // they are, that fail or name nothing.
  std::vector<std::string> before = entries;
  for (const char* other :
       {"C:\\HELD\\a.zip", "C:\\HELD\\NEW.ZIP", "C:\\HELD\\A.ZIP.", "C:\\HELD\\.", "C:\\HELD\\..",
        "C:\\HELD\\", "C:\\NODIR\\A.ZIP", "C:\\..\\X", "D:\\..\\A.ZIP", "E:\\HELD\\A.ZIP",
        "C:A.ZIP", "TOP.ZIP", "C:\\ALIAS\\c.zip", "C:\\BS\\B.ZIP", ""})
    before.push_back(other);
  ::setenv("VLRESYNC_DRIVE_E", "", 1);
  for (const std::string& first : before) {
    for (const std::string& path : entries) {
      dos::ResolvedDirectory resolved;
      std::string alone, in_row;
      resolved.resolve_entry(first.c_str(), in_row);
      dos::set_last_error(0);
      const bool ok_alone = dos::resolved_host_path(path.c_str(), alone);
      const int error_alone = dos::last_error();
      dos::set_last_error(0);
      for (int again = 0; again < 2; ++again) {  // learnt from the first, if from none before
        ASSERT_EQ(resolved.resolve_entry(path.c_str(), in_row), ok_alone)
            << first << " then " << path;
        EXPECT_EQ(dos::last_error(), error_alone) << first << " then " << path;
        if (ok_alone) {
          EXPECT_EQ(in_row, alone) << first << " then " << path;
        }
      }
    }
  }
  ::unsetenv("VLRESYNC_DRIVE_E");
  // What the names resolve to: through the links, in the names' own case.
  const std::string real = fs::canonical(dir_).string();
  dos::ResolvedDirectory resolved;
  std::string host;
  ASSERT_TRUE(resolved.resolve_entry("C:\\ALIAS\\A.ZIP", host));
  EXPECT_EQ(host, real + "/Real/Files/A.ZIP");
  ASSERT_TRUE(resolved.resolve_entry("C:\\ALIAS\\C.ZIP", host));
  EXPECT_EQ(host, real + "/Real/Files/C.ZIP");
  ASSERT_TRUE(resolved.resolve_entry("C:\\HELD\\b.zip", host));
  EXPECT_EQ(host, real + "/Held/b.zip");
  ASSERT_TRUE(resolved.resolve_entry("C:\\HELD\\Report.Zip", host));
  EXPECT_EQ(host, real + "/Held/Report.Zip");
  EXPECT_FALSE(resolved.resolve_entry("C:\\BS\\A.ZIP", host));
  EXPECT_EQ(dos::last_error(), dos::kErrPathNotFound) << "a backslash in the directory's name";
}
