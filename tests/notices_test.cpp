// The message file: the byte form of a notice line, and the writers that
// append one line per notice to VMESSAGE.<node>.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "app/notice_line.h"
#include "app/notices.h"
#include "app/run_settings.h"
#include "app/schema.h"
#include "engine/db.h"
#include "engine/pager.h"
#include "platform/dos.h"
#include "tests/doubles/fault_seam.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/temp_dir.h"
#include "tools/dict_writer.h"

namespace {

using app::NoticeOrder;
using namespace testing_support;

// Clears the whole field before copying, so nothing of a longer earlier text is left behind. A
// text longer than the field is cut, and one that fills it leaves no NUL at its end.
void put(unsigned char* rec, int off, int width, const std::string& text) {
  std::memset(rec + off, 0, static_cast<std::size_t>(width));
  std::memcpy(rec + off, text.data(), std::min<std::size_t>(text.size(), width));
}

// The held file and the recipient of a notice, in the program's buffers.
void load(const std::string& file, const std::string& uploader, const std::string& text1,
          const std::string& text2, const std::string& recipient) {
  using namespace app::files;
  put(app::file_rec, kFile, kFileWidth, file);
  put(app::file_rec, kUploader, kUploaderWidth, uploader);
  // None of the expected lines shows this value: the date in a notice is the one passed in or set
  // for the run.
  app::put_u32(app::file_rec, kExpires, 19920101);
  put(app::file_rec, kText1, kText1Width, text1);
  put(app::file_rec, kText2, kText2Width, text2);
  put(app::recipient_rec, 0, app::recipients::kDnloaderWidth, recipient);
}

// One call of notice_line with the exact bytes it must give. The names and texts are not in the
// row; they come from the buffers that load fills, the same for all rows.
struct LineCase {
  const char* what;
  std::int16_t code;
  NoticeOrder order;
  dos::Date date;
  dos::Time time;
  const char* expected;
};

// The year is written as the year less 1900 with at least two digits, so 1992 gives 92, 2000 gives
// 100 and 2024 gives 124. Seconds are left out. A backspace follows each field, the last one too,
// so an empty second text shows as two backspaces before the line end.
TEST(NoticeLine, FieldsInOrderWithBackspacesAndZeroPaddedDateAndTime) {
  const LineCase cases[] = {
      {"expired, uploader first",
       7,
       NoticeOrder::UploaderFirst,
       {1992, 3, 14},
       {9, 5, 0, 0},
       "7\bJONES\bSMITH\b03/14/92\b09:05\bREPORT.ZIP\bQ1 figures\b\b\n"},
      {"expired, recipient first",
       6,
       NoticeOrder::RecipientFirst,
       {1992, 3, 14},
       {9, 5, 0, 0},
       "6\bSMITH\bJONES\b03/14/92\b09:05\bREPORT.ZIP\bQ1 figures\b\b\n"},
      {"year 2000",
       10,
       NoticeOrder::UploaderFirst,
       {2000, 1, 15},
       {23, 59, 59, 99},
       "10\bJONES\bSMITH\b01/15/100\b23:59\bREPORT.ZIP\bQ1 figures\b\b\n"},
      {"year 2024, midnight",
       8,
       NoticeOrder::UploaderFirst,
       {2024, 12, 1},
       {0, 0, 0, 0},
       "8\bJONES\bSMITH\b12/01/124\b00:00\bREPORT.ZIP\bQ1 figures\b\b\n"},
  };
  load("REPORT.ZIP", "JONES", "Q1 figures", "", "SMITH");
  for (const LineCase& c : cases)
    EXPECT_EQ(app::notice_line(c.code, c.order, c.date, c.time), c.expected) << c.what;
}

TEST(NoticeLine, TextsEndAtTheirNulAndNeverPassTheirWidth) {
  // Bytes after a NUL are not part of a text.
  load("A.ZIP", "JONES", "", "", "SMITH");
  // The first text is empty, so its NUL is the first byte and the junk lies just behind it. In the
  // recipient, SMITH takes bytes 0 to 4 and the NUL byte 5, hence the offset 6. Both must come
  // after load, which clears the fields.
  std::memcpy(app::file_rec + app::files::kText1 + 1, "junk", 4);
  std::memcpy(app::recipient_rec + 6, "junk", 4);
  EXPECT_EQ(app::notice_line(9, NoticeOrder::RecipientFirst, {1992, 3, 14}, {9, 5, 0, 0}),
            "9\bSMITH\bJONES\b03/14/92\b09:05\bA.ZIP\b\b\b\n");

  // Fields that fill their whole width have no NUL: written to the width.
  using namespace app::files;
  // With every field full, a reader that looked only for a NUL would run on into the bytes behind
  // it. The expected line spells the widths out as 31, 13 and 61, so a change of a width constant
  // shows up here.
  std::memset(app::file_rec + kFile, 'F', kFileWidth);
  std::memset(app::file_rec + kUploader, 'U', kUploaderWidth);
  std::memset(app::file_rec + kText1, '1', kText1Width);
  std::memset(app::file_rec + kText2, '2', kText2Width);
  std::memset(app::recipient_rec, 'R', app::recipients::kDnloaderWidth);
  const std::string expected = "7\b" + std::string(31, 'U') + "\b" + std::string(31, 'R') +
                               "\b03/14/92\b09:05\b" + std::string(13, 'F') + "\b" +
                               std::string(61, '1') + "\b" + std::string(61, '2') + "\b\n";
  EXPECT_EQ(app::notice_line(7, NoticeOrder::UploaderFirst, {1992, 3, 14}, {9, 5, 0, 0}), expected);
}

// The numbers as printf's "%d" and "%02d" give them, whatever they hold:
// the line against one formatted by printf.
TEST(NoticeLine, NumbersAreThoseOfPrintfForAnyValue) {
  // The line end inside the second text must come through unchanged; turning it into CR LF belongs
  // to the writing of the file.
  load("A.ZIP", "JONES", "T1", "T2\nX", "SMITH");
  const int values[] = {0, 1, 9, 10, 99, 100, 1234567, -1, -9, -10, -100, INT_MAX, INT_MIN};
  const std::int16_t codes[] = {0, 7, 10, -1, -32768, 32767};
  // Shifting by 5 pairs each value with a different one, and over the 13 rounds each value serves
  // both as v and as w. A swap of month and day, or of hour and minute, would therefore show.
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const int v = values[i];
    const int w = values[(i + 5) % std::size(values)];
    const std::int16_t code = codes[i % std::size(codes)];
    // Halving v keeps 1900 + v / 2 within an int even for INT_MAX. The year printed is then v / 2:
    // -9 gives -4, and -1 gives 0, printed as "00".
    const dos::Date date{1900 + v / 2, w, v};
    const dos::Time time{w, v, 0, 0};
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "%d\bJONES\bSMITH\b%02d/%02d/%02d\b%02d:%02d\bA.ZIP\bT1\bT2\nX\b\n", code,
                  date.month, date.day, date.year - 1900, time.hour, time.minute);
    EXPECT_EQ(app::notice_line(code, NoticeOrder::UploaderFirst, date, time), expected) << v;
  }
}

// Runs the writers in a temporary directory, since the message file is named without a path and
// lands in the working directory. The settings and the record buffers belong to the program and
// outlive a test, so SetUp fills them again each time.
class NoticeWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    app::RunSettings& s = app::settings();
    s = app::RunSettings{};
    std::strcpy(s.node_id, "1");
    s.run_date = {1992, 3, 14};  // not today: the date comes from the settings
    load("REPORT.ZIP", "JONES", "Q1 figures", "", "SMITH");
  }
  // An armed failure is not part of the fixture and would otherwise strike in a later test.
  void TearDown() override { dos::fault::reset(); }

  std::string message_file(const std::string& name = "VMESSAGE.1") const {
    return read_file(dir_.file(name));
  }

  // The order of these two members matters: in_dir_ needs the path of dir_ when it is built, and
  // it is destroyed first, before the directory it refers to.
  TempDir dir_;
  InDirectory in_dir_{dir_.path()};
};

TEST_F(NoticeWriter, AppendsOneCrLfLineEachWithTheRunDateAndTheTimeOfWriting) {
  // A line already in the file must still be there afterwards, which shows that the writers
  // append.
  ASSERT_TRUE(write_file(dir_.file("VMESSAGE.1"), "older line\r\n"));
  Console c = capture_console([] {
    app::write_notice_recipient_first(6);
    app::write_notice_uploader_first(7);
  });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");

  const std::string bytes = message_file();
  // In these literals "\b" is the backspace character itself and not the word boundary of a
  // regular expression; only the dot of the file name is escaped. Groups 1 and 2 hold the time of
  // the first new line, groups 3 and 4 that of the second.
  const std::regex expected(
      "older line\r\n"
      "6\bSMITH\bJONES\b03/14/92\b([0-9]{2}):([0-9]{2})\bREPORT\\.ZIP\bQ1 figures\b\b\r\n"
      "7\bJONES\bSMITH\b03/14/92\b([0-9]{2}):([0-9]{2})\bREPORT\\.ZIP\bQ1 figures\b\b\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(bytes, m, expected)) << bytes;
  // The time is the clock's, read at the writing (within a minute here).
  const dos::Time now = dos::system_time();
  const int written = std::stoi(m[3]) * 60 + std::stoi(m[4]);
  const int minutes = now.hour * 60 + now.minute;
  // Allows the minute to change between the writing and the check. The remainder covers midnight:
  // 23:59 is 1439, and 1440 % 1440 is 0, the minute count of 00:00.
  EXPECT_TRUE(written == minutes || (written + 1) % (24 * 60) == minutes) << bytes;
}

TEST_F(NoticeWriter, FileIsNamedAfterTheNode) {
  struct Case {
    const char* node;
    const char* name;
  } cases[] = {{"1", "VMESSAGE.1"}, {"0", "VMESSAGE.0"}, {"7", "VMESSAGE.7"}, {"", "VMESSAGE."}};
  for (const Case& c : cases) {
    // The name follows the settings at the time of each call, so changing the node is enough to
    // change the file. An empty node leaves the dot with nothing after it.
    std::strcpy(app::settings().node_id, c.node);
    EXPECT_EQ(app::message_file_name(), c.name);
  }
  std::strcpy(app::settings().node_id, "0");
  app::write_notice_uploader_first(8);
  EXPECT_EQ(message_file("VMESSAGE.0").substr(0, 13), "8\bJONES\bSMITH");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("VMESSAGE.1")));
}

TEST_F(NoticeWriter, UnwritableFileIsReportedAndLaterNoticesStillGetWritten) {
  struct Case {
    dos::fault::Op op;
    const char* what;
  } cases[] = {{dos::fault::Op::Open, "open"}, {dos::fault::Op::Write, "write"}};
  for (const Case& c : cases) {
    // The case before has left a file with a line in it, which would spoil the check that nothing
    // was written.
    std::filesystem::remove(dir_.file("VMESSAGE.1"));
    dos::fault::reset();
    dos::fault::arm(c.op, 1, dos::kErrAccessDenied);
    Console failed = capture_console([] { app::write_notice_uploader_first(8); });
    EXPECT_EQ(failed.out, "") << c.what;
    EXPECT_EQ(failed.err, "Cannot write notice to " + dir_.file("VMESSAGE.1") + ": access denied\n")
        << c.what;
    EXPECT_EQ(message_file(), "") << c.what;

    // The failure was armed for the first call only. This notice must open the file again and
    // succeed, so an earlier failure may not switch the writer off.
    Console next = capture_console([] { app::write_notice_uploader_first(8); });
    EXPECT_EQ(next.err, "") << c.what;
    EXPECT_EQ(message_file().substr(0, 14), "8\bJONES\bSMITH\b") << c.what;
  }
}

TEST_F(NoticeWriter, HeldNoticesGoOutInOrderInOneOpenOnlyWhenWritten) {
  app::hold_notices(true);
  app::write_notice_recipient_first(6);
  app::write_notice_uploader_first(7);
  app::write_notice_uploader_first(8);
  // Ending the hold does not write anything; the three notices wait for write_held_notices. No
  // database is open here, so there is no commit that could take them.
  app::hold_notices(false);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("VMESSAGE.1")));

  // Starts the count of opens at zero, so that one open for all three notices can be shown.
  dos::fault::reset();
  Console c = capture_console([] { app::write_held_notices(); });
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(dos::fault::calls(dos::fault::Op::Open), 1);
  const std::string bytes = message_file();
  ASSERT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3) << bytes;
  EXPECT_EQ(bytes.substr(0, 2), "6\b");
  EXPECT_NE(bytes.find("\r\n7\bJONES\bSMITH\b"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\r\n8\bJONES\bSMITH\b"), std::string::npos) << bytes;

  // Nothing held: no message file is made for it.
  std::filesystem::remove(dir_.file("VMESSAGE.1"));
  app::write_held_notices();
  EXPECT_FALSE(std::filesystem::exists(dir_.file("VMESSAGE.1")));
}

TEST_F(NoticeWriter, AHeldNoticeThatFailsIsReportedAndTheRestStillGoOut) {
  app::hold_notices(true);
  app::write_notice_recipient_first(9);
  app::write_notice_uploader_first(10);
  app::write_notice_uploader_first(8);
  app::hold_notices(false);
  dos::fault::reset();
  // The first write is that of code 9. Only this notice is lost, with one report, and codes 10 and
  // 8 still follow in the same run.
  dos::fault::arm(dos::fault::Op::Write, 1, dos::kErrAccessDenied);
  Console c = capture_console([] { app::write_held_notices(); });
  EXPECT_EQ(c.err, "Cannot write notice to " + dir_.file("VMESSAGE.1") + ": access denied\n");
  const std::string bytes = message_file();
  // No line of code 9 (a time stamp may hold "9" before its backspace).
  EXPECT_EQ(bytes.substr(0, 3), "10\b") << bytes;
  EXPECT_EQ(bytes.find("\n9\b"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\r\n8\bJONES\bSMITH\b"), std::string::npos) << bytes;
}

TEST_F(NoticeWriter, DirectoryInTheWayIsReported) {
  // Here the open fails in the file system itself and not through an armed fault. Only the start
  // of the report is compared, as the reason given may differ between systems.
  std::filesystem::create_directory(dir_.file("VMESSAGE.1"));
  Console c = capture_console([] { app::write_notice_recipient_first(9); });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err.rfind("Cannot write notice to " + dir_.file("VMESSAGE.1") + ": ", 0), 0u)
      << c.err;
  EXPECT_EQ(c.err.back(), '\n');
}

// With the database open, held notices go into its transaction: nothing
// reaches the message file before the commit, the commit appends them in
// the order sent, a rollback drops them; those beyond what the engine holds
// in memory go to the board's pending file early and still come with the
// commit, in order.
TEST_F(NoticeWriter, HeldNoticesReachTheMessageFileWithTheirCommit) {
  // The record type is never used; a dictionary is needed only so that a database can be open and
  // have a transaction.
  ASSERT_TRUE(
      tools::DictWriter().record("A_X", {{"Name", 1, 20, true, 0}}).write(dir_.file("T.DBD")));
  ASSERT_EQ(db_open(dir_.dos_dir().c_str(), "T.DBD", DB_SHARE_DENY_NONE), DB_OK);
  app::hold_notices(true);
  app::write_notice_recipient_first(6);
  app::write_notice_uploader_first(7);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("VMESSAGE.1")));
  ASSERT_EQ(db_flush(), DB_OK);
  std::string bytes = message_file();
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 2) << bytes;
  EXPECT_EQ(bytes.substr(0, 2), "6\b");
  EXPECT_NE(bytes.find("\r\n7\bJONES\bSMITH\b"), std::string::npos) << bytes;
  // The notices went out with the flush, so this call must add nothing, or each would appear
  // twice.
  Console c = capture_console([] { app::write_held_notices(); });
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(message_file(), bytes);  // counted, not written again

  // Rolled back: none of them.
  app::write_notice_uploader_first(8);
  // The abort dooms the transaction, and the flush after it must not report success. The notice
  // sent before it is lost with the transaction, and drop_held_notices makes the program forget it
  // as well.
  db_abort();
  EXPECT_NE(db_flush(), DB_OK);
  app::drop_held_notices();
  EXPECT_EQ(message_file(), bytes);

  // More than the engine holds in memory: all of them with the commit.
  const std::size_t line = bytes.size() / 2;
  // The division rounds down, so the 10 more lines carry the total past the budget. With a budget
  // of 1000 bytes, for instance, it would be 18 + 10 = 28 lines, or 1512 bytes.
  const std::size_t many = engine::kPagerAppendBudget / line + 10;
  for (std::size_t i = 0; i < many; ++i) app::write_notice_uploader_first(8);
  app::write_notice_uploader_first(9);
  // Closing commits as the flush did, and brings out both the lines kept in memory and those put
  // aside early.
  ASSERT_EQ(db_close(), DB_OK);
  app::hold_notices(false);
  EXPECT_EQ(message_file().size(), bytes.size() + (many + 1) * line);
  c = capture_console([] { app::write_held_notices(); });
  EXPECT_EQ(c.err, "");
  const std::string all = message_file();
  EXPECT_EQ(std::size_t(std::count(all.begin(), all.end(), '\n')), 2 + many + 1);
  // The file ends in CR LF at size - 2, so a search from size - 3 backwards finds the line end
  // before the last line. The line of code 9, sent last, must begin right there.
  EXPECT_EQ(all.rfind("\r\n9\b"), all.rfind("\r\n", all.size() - 3)) << "the last one last";
}

// Each line end of a line handed to the commit goes to the message file as
// CR LF, those within a text too.
TEST_F(NoticeWriter, LineEndsWithinAHeldLineAreWrittenAsCrLf) {
  ASSERT_TRUE(
      tools::DictWriter().record("A_X", {{"Name", 1, 20, true, 0}}).write(dir_.file("T.DBD")));
  ASSERT_EQ(db_open(dir_.dos_dir().c_str(), "T.DBD", DB_SHARE_DENY_NONE), DB_OK);
  // Covers a line end at the start of a text, two in a row and one at its end.
  load("REPORT.ZIP", "JONES", "\nQ1\n\nfigures\n", "", "SMITH");
  app::hold_notices(true);
  app::write_notice_uploader_first(7);
  ASSERT_EQ(db_close(), DB_OK);
  app::hold_notices(false);
  const std::string bytes = message_file();
  EXPECT_NE(bytes.find("\bREPORT.ZIP\b\r\nQ1\r\n\r\nfigures\r\n\b\b\r\n"), std::string::npos)
      << bytes;
  // Four line ends within the text and the one that closes the notice make five.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\r'), 5) << bytes;
  // What is held belongs to the program and not to the fixture, so the cycle is finished here,
  // before another test holds notices.
  app::write_held_notices();
}

}  // namespace
