// The board's own files on the host: the files the program creates, cuts or
// writes are opened only where they stand (no symbolic link followed) and
// only when they are regular files (a FIFO never blocks); a table file is
// created only where nothing stands; the message file may be a link to a
// file elsewhere, never one that leads nowhere; the run lock works whoever
// made its file and refuses what is no lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "tests/support/platform_fixture.h"

namespace {
namespace fs = std::filesystem;
using testing_support::in_child;
using testing_support::PlatformTest;
using testing_support::read_host;
using testing_support::write_host;

class OwnFiles : public PlatformTest {
 protected:
  // A file outside the board that links in the board point at.
  std::string outside() {
    const std::string path = dir_ + "/elsewhere/victim";
    fs::create_directories(dir_ + "/elsewhere");
    write_host(path, "precious bytes");
    return path;
  }
  // fn in a child that a hang would not stop: it is ended after 5 seconds
  // (status -1).  The child's exit status.
  static int without_hang(const std::function<int()>& fn) {
    return in_child([&] {
      ::alarm(5);
      return fn();
    });
  }
};

// Every call that writes a board file refuses a link in the file's place,
// dangling or leading to a file outside, and changes nothing at its end.
TEST_F(OwnFiles, WritingOpensRefuseALinkWhereTheFileStands) {
  const std::string victim = outside();
  struct Case {
    const char* what;
    std::function<dos::Handle()> open;
  } cases[] = {
      {"open_file", [] { return dos::open_file("VL010000.KEY", dos::kReadWrite); }},
      {"open_shared own",
       [] {
         return dos::open_shared("VL010000.KEY", dos::kReadWrite,
                                 dos::kShareDenyReadWrite | dos::kOwnFile);
       }},
      {"create_file", [] { return dos::create_file("VL010000.KEY"); }},
      {"create_new_file", [] { return dos::create_new_file("VL010000.KEY"); }},
  };
  for (const Case& c : cases) {
    for (const bool dangling : {false, true}) {
      const std::string target = dangling ? dir_ + "/elsewhere/nothing" : victim;
      fs::remove("VL010000.KEY");
      fs::create_symlink(target, "VL010000.KEY");
      dos::set_last_error(0);
      const dos::Handle h = c.open();
      EXPECT_EQ(h, dos::kNoHandle) << c.what << " dangling " << dangling;
      if (h != dos::kNoHandle) dos::close_file(h);
      EXPECT_NE(dos::last_error(), 0) << c.what;
      EXPECT_EQ(read_host(victim), "precious bytes") << c.what;
      EXPECT_FALSE(fs::exists(dir_ + "/elsewhere/nothing")) << c.what;
    }
  }
  // Reading follows a link: the message file's length is read through one.
  const dos::Handle r = dos::open_file("VL010000.KEY", dos::kReadOnly);
  EXPECT_EQ(r, dos::kNoHandle);  // the link left last leads nowhere
  fs::remove("VL010000.KEY");
  fs::create_symlink(victim, "VL010000.KEY");
  const dos::Handle reading = dos::open_file("VL010000.KEY", dos::kReadOnly);
  EXPECT_NE(reading, dos::kNoHandle);
  dos::close_file(reading);
}

// A FIFO or a device in a board file's place fails the open at once.
TEST_F(OwnFiles, AFifoInAFilesPlaceFailsTheOpenWithoutBlocking) {
  ASSERT_EQ(::mkfifo("VL010000.KEY", 0666), 0);
  ASSERT_EQ(::mkfifo("VMESSAGE.1", 0666), 0);
  ASSERT_EQ(::mkfifo("KEY.BAK", 0666), 0);
  write_host("SOURCE", "source bytes");
  const int status = without_hang([] {
    int failed = 0;
    if (dos::open_file("VL010000.KEY", dos::kReadWrite) == dos::kNoHandle) failed |= 1;
    if (dos::open_file("VL010000.KEY", dos::kReadOnly) == dos::kNoHandle) failed |= 2;
    if (dos::create_file("VL010000.KEY") == dos::kNoHandle) failed |= 4;
    if (dos::open_append("VMESSAGE.1") == dos::kNoHandle) failed |= 8;
    if (!dos::copy_file("SOURCE", "KEY.BAK")) failed |= 16;
    dos::RunLock lock;
    if (!lock.try_lock("VL010000.KEY", false)) failed |= 32;
    return failed;
  });
  EXPECT_EQ(status, 63);
}

// A table file is created only where nothing stands: an existing file (not
// cut), a directory or a link fail with 80; a new name makes an empty file.
TEST_F(OwnFiles, AnExclusiveCreationNeverCutsWhatStandsThere) {
  write_host("VL010000.DAT", "records");
  fs::create_directory("VL010000.KEY");
  fs::create_symlink(dir_ + "/nowhere", "VL010001.DAT");
  for (const char* name : {"VL010000.DAT", "VL010000.KEY", "VL010001.DAT"}) {
    dos::set_last_error(0);
    EXPECT_EQ(dos::create_new_file(name), dos::kNoHandle) << name;
    EXPECT_EQ(dos::last_error(), dos::kErrFileExists) << name;
  }
  EXPECT_EQ(read_host("VL010000.DAT"), "records");
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
  const dos::Handle h = dos::create_new_file("vl010002.dat");
  ASSERT_NE(h, dos::kNoHandle);
  EXPECT_EQ(dos::write_file(h, "x", 1), 1);
  dos::close_file(h);
  EXPECT_EQ(read_host("VL010002.DAT"), "x");
}

// The message file: a link to an existing file elsewhere is the sysop's
// and is followed; one that leads nowhere is refused (error 2), never
// followed to make a file at its end; a missing file is made in place.
TEST_F(OwnFiles, TheMessageFileFollowsALinkOnlyToAnExistingFile) {
  const std::string victim = outside();
  fs::create_symlink(victim, "VMESSAGE.1");
  fs::create_symlink(dir_ + "/elsewhere/none", "VMESSAGE.2");
  dos::TextAppend a;
  ASSERT_TRUE(a.open("VMESSAGE.1"));
  EXPECT_TRUE(a.write(" more\n"));
  a.close();
  EXPECT_EQ(read_host(victim), "precious bytes more\r\n");
  EXPECT_FALSE(a.open("VMESSAGE.2"));
  EXPECT_EQ(dos::last_error(), dos::kErrFileNotFound);
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere/none"));
  ASSERT_TRUE(a.open("VMESSAGE.3"));
  a.close();
  EXPECT_TRUE(fs::is_regular_file("VMESSAGE.3"));
}

// A backup is made only as a new file where nothing stands: a link (to a
// file, to /dev/null, to nothing) or an earlier copy fails it with 80 and
// stays as it was.
TEST_F(OwnFiles, ACopyIsMadeOnlyWhereNothingStands) {
  const std::string victim = outside();
  write_host("VL010000.KEY", "key pages");
  fs::create_symlink(victim, "LINKED.BAK");
  fs::create_symlink("/dev/null", "NULL.BAK");
  fs::create_symlink(dir_ + "/elsewhere/none", "DANGLING.BAK");
  write_host("OLD.BAK", "an earlier copy");
  for (const char* target : {"LINKED.BAK", "NULL.BAK", "DANGLING.BAK", "OLD.BAK"}) {
    dos::set_last_error(0);
    EXPECT_FALSE(dos::copy_file("VL010000.KEY", target)) << target;
    EXPECT_EQ(dos::last_error(), dos::kErrFileExists) << target;
  }
  EXPECT_EQ(read_host(victim), "precious bytes");
  EXPECT_EQ(read_host("OLD.BAK"), "an earlier copy");
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere/none"));
  EXPECT_TRUE(dos::copy_file("VL010000.KEY", "NEW.BAK"));
  EXPECT_EQ(read_host("NEW.BAK"), "key pages");
}

// The run lock refuses what is no lock file: a link (dangling or not), a
// directory; and, with create false, a missing file is error 2.
TEST_F(OwnFiles, TheRunLockRefusesALinkOrADirectory) {
  const std::string victim = outside();
  fs::create_symlink(victim, "LINKED.LCK");
  fs::create_symlink(dir_ + "/elsewhere/none", "DANGLING.LCK");
  fs::create_directory("VL01CDB.LCK");
  for (const char* name : {"LINKED.LCK", "DANGLING.LCK", "VL01CDB.LCK"}) {
    for (const bool create : {false, true}) {
      dos::RunLock lock;
      EXPECT_FALSE(lock.try_lock(name, create)) << name;
      EXPECT_EQ(dos::last_error(), dos::kErrAccessDenied) << name;
    }
  }
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere/none"));
  EXPECT_EQ(read_host(victim), "precious bytes");
  dos::RunLock lock;
  EXPECT_FALSE(lock.try_lock("NONE.LCK", false));
  EXPECT_EQ(dos::last_error(), dos::kErrFileNotFound);
}

// A lock file that a first run made as root (mode 0644) still locks for a
// run as another user, who may only read it: that run takes the lock, and
// keeps a second holder out as a lock taken for writing does; and it is
// kept out while a writer holds it.
TEST_F(OwnFiles, TheRunLockWorksWhoeverMadeTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file another user cannot write";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  write_host("VL01CDB.LCK", "");
  ASSERT_EQ(::chmod("VL01CDB.LCK", 0644), 0);
  auto as_nobody = [](const std::function<int()>& fn) {
    return in_child([&] {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 99;
      return fn();
    });
  };
  // Alone: the reader takes it, and a second lock of its own is kept out.
  EXPECT_EQ(as_nobody([] {
              dos::RunLock first, second;
              if (!first.try_lock("VL01CDB.LCK", true)) return 1;
              if (second.try_lock("VL01CDB.LCK", true)) return 2;
              return dos::last_error() == dos::kErrSharingViolation ? 0 : 3;
            }),
            0);
  // While a writer holds it, the reader is kept out with 32.
  dos::RunLock held;
  ASSERT_TRUE(held.try_lock("VL01CDB.LCK", false));
  EXPECT_EQ(as_nobody([] {
              dos::RunLock lock;
              if (lock.try_lock("VL01CDB.LCK", true)) return 1;
              return dos::last_error();
            }),
            dos::kErrSharingViolation);
}

}  // namespace
