// The USERS record as read: date conversion, the name key, and the reader's
// whole records, positions, dots and 16-bit limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/users.h"
#include "app/users_file.h"
#include "platform/dos.h"
#include "tests/support/app_files.h"
#include "tests/support/app_run.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::capture_console;
using testing_support::users_record;

std::int32_t date_of(const char* six) {
  return app::convert_date(reinterpret_cast<const unsigned char*>(six));
}

struct DateCase {
  const char* text;  // at least six characters; only six are read
  std::int32_t expected;
};

TEST(ConvertDate, TwoDigitYearsAndTheCentury) {
  const DateCase cases[] = {
      {"991231", 19991231}, {"000115", 20000115}, {"791231", 20791231}, {"800101", 19800101},
      {"      ", 20000000}, {"000000", 20000000}, {"240229", 20240229},
  };
  for (const DateCase& c : cases) EXPECT_EQ(date_of(c.text), c.expected) << c.text;
}

TEST(ConvertDate, EachPartIsReadFromItsOwnTwoCharacters) {
  const DateCase cases[] = {
      // Leading blanks are skipped within a part.
      {" 1 2 3", 20010203},
      // A non-digit ends a part; no digits give 0.
      {"9-1231", 20091231},
      {"99x2 3", 19990003},
      {"ab0101", 20000101},
      // The byte after the six characters never joins the last part.
      {"9912317", 19991231},
      // Nor does a following part's digit join a blank-ended one.
      {"9 1 31", 20090131},
  };
  for (const DateCase& c : cases) EXPECT_EQ(date_of(c.text), c.expected) << c.text;
}

TEST(ConvertDate, ReadsOnlyItsSixBytes) {
  // Six bytes at the very end of an allocation: ASan sees any read past them.
  auto* six = new unsigned char[6];
  std::memcpy(six, "991231", 6);
  EXPECT_EQ(app::convert_date(six), 19991231);
  delete[] six;
}

// The 31-byte Name formed from a 25-character user_name.
std::string name_of(const std::string& user_name25) {
  unsigned char field[25];
  std::memset(field, ' ', sizeof field);
  std::memcpy(field, user_name25.data(), std::min<std::size_t>(25, user_name25.size()));
  unsigned char name[32];
  std::memset(name, 0x7e, sizeof name);
  app::form_user_name(field, name);
  EXPECT_EQ(name[31], 0x7e) << "byte 31 touched";
  return std::string(reinterpret_cast<const char*>(name), 31);
}

std::string padded(const std::string& text) {
  std::string s = text;
  s.push_back('\0');
  s.resize(31, ' ');
  return s;
}

TEST(FormUserName, UpperCasesAsciiLettersAndPadsWithNulThenBlanks) {
  EXPECT_EQ(name_of("smith, john"), padded("SMITH, JOHN"));
  EXPECT_EQ(name_of("Mary-Ann o'Neil 3rd"), padded("MARY-ANN O'NEIL 3RD"));
  // Only a..z change: accented (high) bytes and punctuation stay.
  EXPECT_EQ(name_of("\x82t\xe9 {z}"), padded("\x82T\xe9 {Z}"));
  // Inner blanks stay, trailing ones go.
  EXPECT_EQ(name_of("  lead  in  "), padded("  LEAD  IN"));
}

TEST(FormUserName, AllBlankNameGivesNulAtByteZero) {
  EXPECT_EQ(name_of(""), padded(""));
  EXPECT_EQ(name_of(std::string(25, ' ')), padded(""));
}

TEST(FormUserName, FullWidthNameAndNameEndingAtNul) {
  std::string full = "abcdefghijklmnopqrstuvwxy";  // 25 characters, no NUL
  EXPECT_EQ(name_of(full), padded("ABCDEFGHIJKLMNOPQRSTUVWXY"));
  // The name ends at the first NUL; what follows it is not part of it.
  std::string with_nul("jones\0garbage", 13);
  EXPECT_EQ(name_of(with_nul), padded("JONES"));
}

// The name formed in one pass is the literal forming: blanks, the name
// upper-cased up to its NUL, then pad_user_name; on names of every mix of
// letters, blanks, NULs and high bytes.
TEST(FormUserName, IsTheNameCopiedThenPadded) {
  std::mt19937 rng(11);
  const unsigned char alphabet[] = {'a', 'Z', 'm', ' ', ' ', 0, '0', ',', 0x82, 0xe9, 'z', '{'};
  for (int round = 0; round < 20000; ++round) {
    unsigned char field[25];
    const unsigned length = rng() % 26;
    for (unsigned i = 0; i < 25; ++i)
      field[i] = i < length ? alphabet[rng() % sizeof alphabet] : (rng() % 2 ? ' ' : 0);
    unsigned char literal[32];
    std::memset(literal, ' ', 30);
    literal[30] = 0;
    literal[31] = 0x7e;
    int i = 0;
    for (; i < 25 && field[i] != 0; ++i)
      literal[i] = (field[i] >= 'a' && field[i] <= 'z') ? field[i] - 'a' + 'A' : field[i];
    literal[i] = 0;
    app::pad_user_name(literal);
    unsigned char formed[32];
    std::memset(formed, 0x7e, sizeof formed);
    app::form_user_name(field, formed);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(formed), 32),
              std::string(reinterpret_cast<char*>(literal), 32))
        << "round " << round;
  }
}

TEST(PadUserName, ByteForByte) {
  struct Case {
    std::string before;  // 31 bytes
    std::string after;
  };
  std::string thirty_blanks(30, ' ');
  const Case cases[] = {
      // The form the callers give: name, NUL, blanks, NUL at 30.
      {std::string("AB\0", 3) + std::string(27, ' ') + '\0', padded("AB")},
      // NULs and blanks mixed at the tail all become one NUL and blanks.
      {std::string("AB \0 \0", 6) + std::string(24, ' ') + '\0', padded("AB")},
      // Nothing but blanks and NULs.
      {thirty_blanks + '\0', padded("")},
      {std::string(31, '\0'), padded("")},
      // A name filling all 31 bytes is left alone.
      {std::string(31, 'X'), std::string(31, 'X')},
      // 30 characters: the NUL goes to byte 30, nothing after it.
      {std::string(30, 'Y') + '\0', std::string(30, 'Y') + '\0'},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.before.size(), 31u);
    unsigned char field[32];
    std::memcpy(field, c.before.data(), 31);
    field[31] = 0x55;
    app::pad_user_name(field);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 31), c.after);
    EXPECT_EQ(field[31], 0x55);
  }
}

// ---------------------------------------------------------------------------
// The reader over a real file.

class UsersReaderTest : public ::testing::Test {
 protected:
  // Reads the whole file; returns the positions of the records read.
  std::vector<int> read_all(const std::string& bytes, std::string* console = nullptr) {
    std::vector<int> positions;
    EXPECT_TRUE(testing_support::write_file(dir_.file("USERS"), bytes));
    std::string path = dir_.file("USERS");
    dos::Handle h = dos::open_shared(path.c_str(), dos::kReadOnly, dos::kShareDenyNone);
    EXPECT_NE(h, dos::kNoHandle);
    reader_ = std::make_unique<app::UsersReader>(h);
    auto c = capture_console([&] {
      while (reader_->next()) positions.push_back(reader_->position());
    });
    dos::close_file(h);
    if (console) *console = c.out;
    return positions;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<app::UsersReader> reader_;
};

TEST_F(UsersReaderTest, WholeRecordsOnlyWithPositionsFromOne) {
  std::string file = users_record("first", "", "", 1) + users_record("second", "", "", 0) +
                     std::string(200, 'z');  // 1,000 bytes: two records
  std::string out;
  std::vector<int> positions = read_all(file, &out);
  EXPECT_EQ(positions, (std::vector<int>{1, 2}));
  EXPECT_EQ(out, "");
  // After the end the last whole record is kept, not the trailing part.
  EXPECT_EQ(reader_->position(), 2);
  EXPECT_EQ(std::memcmp(reader_->user_name(), "second", 6), 0);
  EXPECT_EQ(reader_->level(), 0);
}

TEST_F(UsersReaderTest, EmptyFileLeavesAnAllZeroRecord) {
  std::vector<int> positions = read_all("");
  EXPECT_TRUE(positions.empty());
  EXPECT_EQ(reader_->position(), 0);
  for (int i = 0; i < app::kUsersRecordSize; ++i) ASSERT_EQ(reader_->record()[i], 0) << i;
}

TEST_F(UsersReaderTest, FieldsAtTheirOffsets) {
  std::string rec = users_record("jones", "240301", "231115", 42);
  read_all(rec);
  EXPECT_EQ(std::memcmp(reader_->activity_date(), "240301", 6), 0);
  EXPECT_EQ(std::memcmp(reader_->level_date(), "231115", 6), 0);
  EXPECT_EQ(reader_->level(), 42);
}

TEST_F(UsersReaderTest, ADotAfterEveryTenthRecord) {
  struct Case {
    int records;
    const char* dots;
  };
  const Case cases[] = {{9, ""}, {10, "."}, {25, ".."}, {35, "..."}};
  for (const Case& c : cases) {
    std::string file;
    for (int i = 0; i < c.records; ++i) file += users_record("u", "", "", i % 2);
    std::string out;
    EXPECT_EQ(read_all(file, &out).size(), static_cast<std::size_t>(c.records));
    EXPECT_EQ(out, c.dots) << c.records << " records";
  }
}

TEST_F(UsersReaderTest, StopsAtTheSixteenBitPositionLimit) {
  // 65,536 records, each only its level byte and name differing.
  std::string file;
  file.reserve(65536u * 400u);
  std::string rec = users_record("user", "", "", 1);
  for (int i = 0; i < 65536; ++i) file += rec;
  std::string out;
  std::vector<int> positions = read_all(file, &out);
  ASSERT_EQ(positions.size(), 65535u);
  EXPECT_EQ(positions.back(), 65535);
  EXPECT_EQ(reader_->position(), 65535);
  EXPECT_EQ(out,
            std::string(6553, '.') +
                "\nUSERS file holds more than 65535 records; only the first 65535 are used.\n");
}

TEST_F(UsersReaderTest, ExactlyTheLimitReadsEverythingSilently) {
  std::string file;
  std::string rec = users_record("user", "", "", 1);
  for (int i = 0; i < 65535; ++i) file += rec;
  std::string out;
  EXPECT_EQ(read_all(file, &out).size(), 65535u);
  EXPECT_EQ(out, std::string(6553, '.'));
}

}  // namespace

namespace {

// Records are cut from large reads: around the size of one read, with
// trailing parts of every kind, each record comes out whole and in place,
// and the last whole record stays after the end.
TEST_F(UsersReaderTest, RecordsCutFromLargeReadsAreTheFilesRecords) {
  for (int records : {159, 160, 161, 320, 333}) {
    for (int tail : {0, 1, 399}) {
      std::string file;
      for (int i = 0; i < records; ++i)
        file += users_record("user" + std::to_string(i), "", "", (i % 250) + 1);
      file += std::string(std::size_t(tail), 'x');
      std::vector<std::string> names;
      std::vector<int> positions;
      EXPECT_TRUE(testing_support::write_file(dir_.file("USERS"), file));
      const std::string path = dir_.file("USERS");
      dos::Handle h = dos::open_shared(path.c_str(), dos::kReadOnly, dos::kShareDenyNone);
      ASSERT_NE(h, dos::kNoHandle);
      app::UsersReader reader(h);
      capture_console([&] {
        while (reader.next()) {
          positions.push_back(reader.position());
          names.emplace_back(reinterpret_cast<const char*>(reader.record()), 400);
        }
      });
      dos::close_file(h);
      ASSERT_EQ(int(names.size()), records) << records << "+" << tail;
      for (int i = 0; i < records; ++i) {
        EXPECT_EQ(positions[std::size_t(i)], i + 1);
        EXPECT_EQ(names[std::size_t(i)], file.substr(std::size_t(i) * 400, 400))
            << records << "+" << tail << " record " << i;
      }
      EXPECT_EQ(reader.position(), records);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.record()), 400),
                file.substr(std::size_t(records - 1) * 400, 400));
    }
  }
}

}  // namespace
