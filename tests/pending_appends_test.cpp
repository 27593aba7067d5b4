// The pending appends: what a file holds after a crash or a failing write
// is recognised, completed or cut back so that every append is there once,
// whole, in order; appends a file cannot take wait in the pending file for
// the next delivery.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pending_appends.h"
#include "platform/dos.h"
#include "platform/env.h"
#include "tests/doubles/fault_env.h"
#include "tests/support/platform_fixture.h"

namespace {

using testing_support::PlatformTest;
using testing_support::read_host;
using testing_support::write_host;

std::string line(int n) {
  return std::to_string(6 + n % 5) + "\bSMITH" + std::to_string(n) + "\bJONES\b03/14/92\b09:05\bR" +
         std::to_string(n) + ".ZIP\bQ1 figures\b\b\r\n";
}

class PendingAppendsTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    scratch_ = std::make_unique<unsigned char[]>(engine::kPendingScratch);
    ASSERT_TRUE(pending_.bind("", "VL01", scratch_.get()));
  }

  // The lines added as one transaction's appends to `target`.
  void add(const std::vector<std::string>& lines, const char* target = "VMESSAGE.1") {
    engine::PendingAppends::State s;
    ASSERT_TRUE(pending_.scan(s));
    std::vector<const char*> names(lines.size(), target);
    std::vector<const unsigned char*> bytes;
    std::vector<std::size_t> lengths;
    for (const std::string& l : lines) {
      bytes.push_back(reinterpret_cast<const unsigned char*>(l.data()));
      lengths.push_back(l.size());
    }
    ASSERT_TRUE(pending_.add(s, names.data(), bytes.data(), lengths.data(), lines.size()));
  }

  engine::PendingAppends::Outcome deliver_waiting(std::uint32_t at_cursor = ~0u) {
    engine::PendingAppends::State s;
    EXPECT_TRUE(pending_.scan(s));
    engine::PendingAppends::Cursor c;
    std::memcpy(c.name, "VMESSAGE.1", 10);
    c.at = at_cursor;
    engine::PendingAppends::Outcome out;
    EXPECT_TRUE(pending_.deliver(s.delivered, &c, at_cursor == ~0u ? 0 : 1, out));
    return out;
  }

  std::uint32_t waiting() {
    engine::PendingAppends::State s;
    EXPECT_TRUE(pending_.scan(s));
    return s.waiting();
  }

  std::unique_ptr<unsigned char[]> scratch_;
  engine::PendingAppends pending_;
};

TEST_F(PendingAppendsTest, TheNameIsMadeFromThePrefixAndTargetsArePlainForeignNames) {
  char name[13];
  ASSERT_TRUE(engine::pending_appends_name("VL01", name, sizeof name));
  EXPECT_STREQ(name, "VL01APND.PND");
  EXPECT_STREQ(pending_.name(), "VL01APND.PND");
  EXPECT_TRUE(pending_.target_ok("VMESSAGE.1", 13));
  EXPECT_TRUE(pending_.target_ok("VMESSAGE", 13));
  for (const char* bad : {"", "VL01JRNL.JNL", "VL01APND.PND", "../VMESSAGE", "A/B", "A\\B",
                          "VMESSAGE.1234", "..", "A B"})
    EXPECT_FALSE(pending_.target_ok(bad, 14)) << bad;
}

TEST_F(PendingAppendsTest, AppendsAreDeliveredInOrderAndThePendingFileGoes) {
  write_host(at("VMESSAGE.1"), "old\r\n");
  add({line(1), line(2)});
  add({line(3)});
  EXPECT_EQ(waiting(), 3u);
  const auto out = deliver_waiting();
  EXPECT_EQ(out.delivered, 3u);
  EXPECT_EQ(out.waiting, 0u);
  EXPECT_EQ(out.error, 0);
  EXPECT_EQ(read_host(at("VMESSAGE.1")), "old\r\n" + line(1) + line(2) + line(3));
  EXPECT_FALSE(std::filesystem::exists(at("VL01APND.PND")));
}

// What a crash left at the cursor (the file's length when the batch began),
// and what the file must hold once the append is delivered.
TEST_F(PendingAppendsTest, WhatACrashLeftIsRecognisedCompletedOrLeftAlone) {
  const std::string a = line(1);
  const std::string b = line(2);
  const std::string old = "old\r\n";
  const std::string nuls(a.size() + b.size(), '\0');
  struct Case {
    const char* what;
    std::string there;   // the file after `old`
    std::string expect;  // after `old`, once a and b are delivered
  } cases[] = {
      {"nothing yet", "", a + b},
      {"both there", a + b, a + b},
      {"the first there", a, a + b},
      {"the first torn", a.substr(0, 9), a + b},
      {"the second torn", a + b.substr(0, 20), a + b},
      {"torn without its line end", a.substr(0, a.size() - 1), a + b},
      {"a grown length without data", nuls, a + b},
      {"grown length after the first", a + std::string(b.size(), '\0'), a + b},
      {"torn, then NULs", a.substr(0, 7) + std::string(30, '\0'), a + b},
      {"a foreign line after ours", a + "X\r\n", a + "X\r\n" + b},
      {"a foreign line before ours", "X\r\n" + a, "X\r\n" + a + b},
      {"a foreign line, nothing of ours", "X\r\n", "X\r\n" + a + b},
      {"a foreign partial line is not cut", "Xyz", "Xyz" + a + b},
      {"other bytes after a NUL are not ours", a.substr(0, 5) + std::string("\0zz", 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(at("VL01APND.PND"));
    write_host(at("VMESSAGE.1"), old + c.there);
    add({a, b});
    const auto out = deliver_waiting(static_cast<std::uint32_t>(old.size()));
    EXPECT_EQ(out.delivered, 2u);
    const std::string expect =
        c.expect.empty() ? old + c.there + a + b : old + c.expect;  // "" : not ours, kept
    EXPECT_EQ(read_host(at("VMESSAGE.1")), expect);
  }
  // A line end within an append (a text with line ends): torn after it,
  // the whole of what it left is ours.
  const std::string texts = "7\bJONES\bSMITH\b03/14/92\b09:05\bR.ZIP\bQ1\r\nfigures\b\b\r\n";
  std::filesystem::remove(at("VL01APND.PND"));
  write_host(at("VMESSAGE.1"), old + texts.substr(0, 35) + std::string(9, '\0'));
  add({texts});
  EXPECT_EQ(deliver_waiting(static_cast<std::uint32_t>(old.size())).delivered, 1u);
  EXPECT_EQ(read_host(at("VMESSAGE.1")), old + texts);
}

// A write that fails at each append of a batch (or comes short): the file
// ends with whole lines, the rest wait, and the next delivery brings them
// once, in order.
TEST_F(PendingAppendsTest, AFailingWriteAtEachAppendLeavesWholeLinesAndTheRestWaiting) {
  const int kLines = 4;
  std::vector<std::string> lines;
  std::string all;
  for (int i = 0; i < kLines; ++i) {
    lines.push_back(line(i));
    all += lines.back();
  }
  struct Fault {
    const char* what;
    int err;
    long short_count;
  } kinds[] = {{"EIO", EIO, -1}, {"ENOSPC", ENOSPC, -1}, {"short", 0, 11}};
  for (const Fault& f : kinds) {
    for (int at_line = 0; at_line < kLines; ++at_line) {
      SCOPED_TRACE(std::string(f.what) + " at line " + std::to_string(at_line));
      std::filesystem::remove(at("VL01APND.PND"));
      write_host(at("VMESSAGE.1"), "old\r\n");
      add(lines);
      {
        doubles::FaultEnv faults;
        dos::ScopedEnv use(faults);
        // Counted from the first write to the target: the pending file's
        // own write (its header) comes after every append.
        if (f.short_count >= 0)
          faults.arm(doubles::Op::Write, at_line + 1, 0, f.short_count);
        else
          faults.arm_errno(doubles::Op::Write, at_line + 1, f.err);
        const auto out = deliver_waiting();
        EXPECT_EQ(out.delivered, std::uint32_t(at_line));
        EXPECT_EQ(out.waiting, std::uint32_t(kLines - at_line));
        EXPECT_NE(out.error, 0);
        EXPECT_STREQ(out.failed, "VMESSAGE.1");
      }
      std::string head = "old\r\n";
      for (int i = 0; i < at_line; ++i) head += lines[std::size_t(i)];
      EXPECT_EQ(read_host(at("VMESSAGE.1")), head);
      EXPECT_EQ(waiting(), std::uint32_t(kLines - at_line));
      const auto out = deliver_waiting();
      EXPECT_EQ(out.delivered, std::uint32_t(kLines - at_line));
      EXPECT_EQ(read_host(at("VMESSAGE.1")), "old\r\n" + all);
      EXPECT_FALSE(std::filesystem::exists(at("VL01APND.PND")));
    }
  }
}

TEST_F(PendingAppendsTest, ATargetThatDoesNotOpenKeepsEveryAppendWaiting) {
  std::filesystem::create_directory(at("VMESSAGE.1"));  // no file can be made there
  add({line(1), line(2)});
  auto out = deliver_waiting();
  EXPECT_EQ(out.delivered, 0u);
  EXPECT_EQ(out.waiting, 2u);
  EXPECT_NE(out.error, 0);
  std::filesystem::remove(at("VMESSAGE.1"));
  add({line(3)});  // the next night's go after them
  out = deliver_waiting();
  EXPECT_EQ(out.delivered, 3u);
  EXPECT_EQ(read_host(at("VMESSAGE.1")), line(1) + line(2) + line(3));
}

TEST_F(PendingAppendsTest, RecordsAreReadUpToTheFirstThatDoesNotCheck) {
  add({line(1), line(2), line(3)});
  std::string bytes = read_host(at("VL01APND.PND"));
  const std::size_t second = engine::kPendingHeadSize + engine::kPendingRecordHead +
                             line(1).size() + engine::kPendingSumSize;
  struct Damage {
    const char* what;
    std::size_t at;
    char value;
    std::uint32_t records;
  } damages[] = {
      {"a byte of the second record's text", second + engine::kPendingRecordHead + 3, 'x', 1},
      {"the second record's name made foreign", second, '/', 1},
      {"the first record's count", engine::kPendingHeadSize + 12, char(0xFF), 0},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::string damaged = bytes;
    damaged[d.at] = d.value;
    write_host(at("VL01APND.PND"), damaged);
    engine::PendingAppends::State s;
    ASSERT_TRUE(pending_.scan(s));
    EXPECT_TRUE(s.header_sound);
    EXPECT_EQ(s.records, d.records);
  }
  // A header that does not check counts nothing as delivered: the file is
  // made anew by the next add.
  std::string damaged = bytes;
  damaged[8] = 2;
  write_host(at("VL01APND.PND"), damaged);
  engine::PendingAppends::State s;
  ASSERT_TRUE(pending_.scan(s));
  EXPECT_FALSE(s.header_sound);
  EXPECT_EQ(s.delivered, 0u);
}

}  // namespace
