// A held file whose deletion fails after its record's removal committed:
// the run says so (console, so the log, error stream, summary), the
// deletion stays pending with the journal, and the next open makes it, as
// the host path the run resolved, whatever folder or drive mapping that
// open has.  A journal that cannot be removed after its commit is told too.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/control_schema.h"
#include "app/driver.h"
#include "engine/db.h"
#include "platform/dos.h"
#include "tests/doubles/fake_clock_env.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/board_builder.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Console;

// Deletions of the held file (or of the file whose name holds `name`) fail
// (`times` of them) with `error`.
class HeldFileStays : public dos::EnvWrapper {
 public:
  HeldFileStays(int times, int error, const char* name = "OLD.ZIP")
      : EnvWrapper(dos::current_env()), times_(times), error_(error), name_(name) {}
  int delete_file(const char* p) override {
    if (times_ > 0 && std::string(p).find(name_) != std::string::npos) {
      --times_;
      dos::set_last_error(error_);
      return -1;
    }
    return EnvWrapper::delete_file(p);
  }

 private:
  int times_;
  int error_;
  const char* name_;
};

class HeldDeletion : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = root_.file("board");
    tools::Board b = testing_support::board_of_users({"JONES", "SMITH"});
    b.files = {testing_support::held("OLD.ZIP", "JONES", testing_support::day(-3), {"SMITH"})};
    ASSERT_TRUE(testing_support::build_board(board_, b));
    ::setenv("VLRESYNC_DRIVE_B", board_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VLRESYNC_DRIVE_B"); }

  // vlresync --log LOG 1 in the board over env; its console.
  Console night(dos::Env& env, int* status) {
    doubles::FakeClockEnv clock(env, dos::system_date(), {3, 0, 0, 0});
    const std::string log = root_.file("night.log");
    std::string log_arg = "--log=" + log;
    char name[] = "vlresync";
    char node[] = "1";
    char* argv[] = {name, log_arg.data(), node, nullptr};
    testing_support::InDirectory in(board_);
    dos::ScopedEnv use(clock);
    return testing_support::capture_console([&] { *status = app::run(3, argv); });
  }

  testing_support::TempDir root_;
  std::string board_;
};

TEST_F(HeldDeletion, AFailedDeletionIsReportedAndMadeByTheNextOpenFromAnyFolder) {
  const std::string held = board_ + "/HELD/OLD.ZIP";
  HeldFileStays faults(1, dos::dos_error_from_errno(EIO));
  int status = -1;
  const Console c = night(faults, &status);
  EXPECT_EQ(status, 4) << "a held file left on disk shows in the status";
  EXPECT_NE(c.out.find("File OLD.ZIP deleted due to expiration date.\n"), std::string::npos);
  EXPECT_NE(c.out.find("File OLD.ZIP could not be deleted from disk; the next run tries again.\n"),
            std::string::npos)
      << c.out;
  const std::string host = fs::canonical(board_ + "/HELD").string() + "/OLD.ZIP";
  EXPECT_NE(c.err.find(host), std::string::npos) << c.err;
  EXPECT_NE(c.err.find(dos::error_reason(dos::dos_error_from_errno(EIO))), std::string::npos)
      << c.err;
  const std::string log = testing_support::read_file(root_.file("night.log"));
  EXPECT_NE(log.find("could not be deleted from disk"), std::string::npos) << log;
  EXPECT_NE(log.find("held files not deleted from disk: 1 (pending for the next run)"),
            std::string::npos)
      << log;
  ASSERT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(board_ + "/VL01JRNL.JNL")) << "the pending deletion is kept";

  // The next open, from another folder that holds a file of the same
  // relative name and without the drive mapping: the board's held file
  // goes, the other folder's stays.
  const std::string other = root_.file("other");
  fs::create_directories(other + "/HELD");
  ASSERT_TRUE(testing_support::write_file(other + "/HELD/OLD.ZIP", "not the board's"));
  ::unsetenv("VLRESYNC_DRIVE_B");
  {
    testing_support::InDirectory in(other);
    ASSERT_EQ(db_open("../board/", schema::kDictionaryName, DB_SHARE_DENY_NONE), DB_OK);
    EXPECT_EQ(db_undeleted_count(), 0);
    db_close();
  }
  EXPECT_FALSE(fs::exists(held));
  EXPECT_EQ(testing_support::read_file(other + "/HELD/OLD.ZIP"), "not the board's");
  EXPECT_FALSE(fs::exists(board_ + "/VL01JRNL.JNL"));
}

// A deletion that fails again stays pending through every commit and open
// until it can be made; the database opens all the while.
TEST_F(HeldDeletion, ADeletionThatKeepsFailingStaysPendingAndTheDatabaseOpens) {
  const std::string held = board_ + "/HELD/OLD.ZIP";
  HeldFileStays first(1, dos::dos_error_from_errno(EIO));
  int status = -1;
  night(first, &status);
  EXPECT_EQ(status, 4);
  ASSERT_TRUE(fs::exists(held));
  for (int attempt = 0; attempt < 2; ++attempt) {
    HeldFileStays again(100, dos::kErrAccessDenied);  // at the open and at the close
    testing_support::Console c;
    DbStatus st = DB_IO_ERROR;
    {
      dos::ScopedEnv use(again);
      c = testing_support::capture_console([&] {
        st = db_open((board_ + "/").c_str(), schema::kDictionaryName, DB_SHARE_DENY_NONE);
        if (st == DB_OK) db_close();
      });
    }
    EXPECT_EQ(st, DB_OK);
    EXPECT_NE(c.err.find("stays pending"), std::string::npos) << c.err;
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(board_ + "/VL01JRNL.JNL"));
  }
  night(dos::current_env(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(held));
  EXPECT_FALSE(fs::exists(board_ + "/VL01JRNL.JNL"));
  EXPECT_EQ(testing_support::check_board(board_).status, 0);
}

// A journal that cannot be deleted after its commit point (made void, its
// commit stands): the run says so on the error stream and ends with 12;
// the next open removes it and the board is sound.
TEST_F(HeldDeletion, AJournalLeftAfterItsCommitIsToldAndRemovedByTheNextOpen) {
  HeldFileStays faults(100, dos::dos_error_from_errno(EIO), "JRNL.JNL");
  int status = -1;
  const Console c = night(faults, &status);
  EXPECT_EQ(status, 12) << c.out << c.err;
  EXPECT_NE(c.err.find("VL01JRNL.JNL: cannot remove it after the commit (" +
                       std::string(dos::error_reason(dos::dos_error_from_errno(EIO))) +
                       "); the commit stands"),
            std::string::npos)
      << c.err;
  EXPECT_EQ(c.out.find("could not be deleted"), std::string::npos) << c.out;
  EXPECT_FALSE(fs::exists(board_ + "/HELD/OLD.ZIP"));
  EXPECT_TRUE(fs::exists(board_ + "/VL01JRNL.JNL"));
  night(dos::current_env(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(board_ + "/VL01JRNL.JNL"));
  EXPECT_EQ(testing_support::check_board(board_).status, 0);
}

}  // namespace
