// Whether a file is there, with absence told apart from failure: only "no
// such entry" (ENOENT, or ENOTDIR on the way) says that a file is absent;
// any other failure of the search, of a lookup of a name in other letter
// case, or of a directory's read leaves it untold, and the caller is told
// so (with a line naming the path and the reason) instead of being told
// "absent".
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dir_snapshot.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/app_run.h"
#include "tests/support/platform_fixture.h"

namespace {
namespace fs = std::filesystem;
using dos::Presence;
using testing_support::capture_console;
using testing_support::in_child;
using testing_support::PlatformTest;
using testing_support::write_host;

TEST_F(PlatformTest, LookingForAFileTellsAbsenceFromFailure) {
  write_host(at("PLAIN.ZIP"), "p");
  fs::create_directory(at("SUB"));
  fs::create_symlink("LOOP", at("LOOP"));  // a link to itself: ELOOP
  struct Case {
    const char* path;
    Presence presence;
  } const cases[] = {
      {"PLAIN.ZIP", Presence::kFile}, {"plain.zip", Presence::kFile},
      {"NONE.ZIP", Presence::kNone},  {"NODIR\\PLAIN.ZIP", Presence::kNone},
      {"SUB", Presence::kNone},       {"PLAIN.ZIP\\UNDER", Presence::kNone},
      {"LOOP", Presence::kUntold},    {"LOOP\\UNDER", Presence::kUntold},
  };
  for (const Case& c : cases) {
    Presence got = Presence::kFile;
    const testing_support::Console out = capture_console([&] { got = dos::look_for_file(c.path); });
    EXPECT_EQ(got, c.presence) << c.path;
    if (c.presence == Presence::kUntold) {
      EXPECT_FALSE(dos::is_absence(dos::last_error())) << c.path;
      // The host path; the DOS path when the failure came on the way to it.
      const std::string named = c.path == std::string("LOOP") ? at("LOOP") : c.path;
      EXPECT_NE(out.err.find("cannot look for " + named + ": "), std::string::npos) << out.err;
    } else {
      EXPECT_EQ(out.err, "") << c.path;
    }
  }
}

// Through the environment: a search that fails with a code of absence is
// absence, with any other code it is untold.
TEST_F(PlatformTest, ASearchFailingWithAnyOtherCodeThanAbsenceIsUntold) {
  write_host(at("PLAIN.ZIP"), "p");
  for (const int code : {dos::kErrNoMoreFiles, dos::kErrFileNotFound, dos::kErrPathNotFound,
                         dos::kErrAccessDenied, dos::kErrGeneralFailure, dos::kErrReadFault,
                         dos::kErrSharingViolation, dos::kErrInvalidDrive, dos::kErrNoMemory}) {
    dos::fault::reset();
    dos::fault::arm(dos::fault::Op::Find, 1, code);
    Presence got = Presence::kFile;
    capture_console([&] { got = dos::look_for_file("PLAIN.ZIP"); });
    EXPECT_EQ(got, dos::is_absence(code) ? Presence::kNone : Presence::kUntold) << code;
    EXPECT_EQ(dos::last_error(), code);
  }
}

// A directory that may be searched but not read: a name in its exact
// letter case is found, one in other case cannot be looked up and is no
// proof of absence (a user who may not read the directory; run as nobody).
TEST_F(PlatformTest, ANameThatCannotBeLookedUpInOtherLetterCaseIsUntold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory another user cannot read";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  fs::create_directory(at("SEARCH"));
  write_host(at("SEARCH/Lower.txt"), "l");
  ASSERT_EQ(::chmod(at("SEARCH").c_str(), 0711), 0);
  const int status = in_child([] {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 99;
    int wrong = 0;
    if (dos::look_for_file("SEARCH\\Lower.txt") != Presence::kFile) wrong |= 1;
    if (dos::look_for_file("SEARCH\\LOWER.TXT") != Presence::kUntold) wrong |= 2;
    std::string host;
    if (dos::host_path("SEARCH\\LOWER.TXT", host) || dos::is_absence(dos::last_error())) wrong |= 4;
    std::vector<dos::DirectoryEntry> entries;
    if (dos::read_directory("SEARCH", entries) || dos::is_absence(dos::last_error())) wrong |= 8;
    return wrong;
  });
  EXPECT_EQ(status, 0);
}

// The directory snapshot answers the same way: an entry whose type the
// listing did not tell and whose lookup fails is untold, and is asked
// again the next time rather than taken for "no file"; a directory that is
// not there is absence, one whose read fails is not.
TEST_F(PlatformTest, TheSnapshotTellsAnEntryThatCannotBeLookedUpFromAnAbsentOne) {
  fs::create_directory(at("HELD"));
  write_host(at("HELD/A.ZIP"), "a");
  class Failing : public dos::EnvWrapper {
   public:
    using dos::EnvWrapper::EnvWrapper;
    bool read_directory(const char* dir, std::vector<dos::DirectoryEntry>& entries) override {
      if (fail_read) {
        dos::set_last_error(dos::kErrReadFault);
        return false;
      }
      if (!EnvWrapper::read_directory(dir, entries)) return false;
      for (dos::DirectoryEntry& e : entries) e.kind = dos::DirectoryEntry::Kind::kUntold;
      return true;
    }
    bool find_first(const char* p) override {
      ++finds;
      if (fail_find) {
        dos::set_last_error(dos::kErrGeneralFailure);
        return false;
      }
      return EnvWrapper::find_first(p);
    }
    bool fail_read = false, fail_find = true;
    int finds = 0;
  } failing(dos::current_env());
  dos::ScopedEnv use(failing);
  {
    dos::DirectorySnapshot snap;
    EXPECT_TRUE(snap.read("HELD\\A.ZIP"));
    capture_console([&] {
      EXPECT_EQ(snap.presence("HELD\\A.ZIP"), Presence::kUntold);
      EXPECT_EQ(snap.presence("HELD\\A.ZIP"), Presence::kUntold);
    });
    EXPECT_EQ(failing.finds, 2);
    EXPECT_EQ(snap.presence("HELD\\B.ZIP"), Presence::kNone);  // not in the listing
    failing.fail_find = false;
    EXPECT_EQ(snap.presence("HELD\\A.ZIP"), Presence::kFile);
  }
  dos::DirectorySnapshot absent;
  EXPECT_FALSE(absent.read("NOWHERE\\A.ZIP"));
  EXPECT_TRUE(dos::is_absence(dos::last_error()));
  failing.fail_read = true;
  dos::DirectorySnapshot unread;
  EXPECT_FALSE(unread.read("HELD\\A.ZIP"));
  EXPECT_EQ(dos::last_error(), dos::kErrReadFault);
}

}  // namespace
