// The pending appends: what a file holds after a crash or a failing write
// is recognised, completed or cut back so that every append is there once,
// whole, in order; appends a file cannot take wait in the pending file for
// the next delivery.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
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

// The disk of the files appended to is full once such a file reaches
// `room` bytes: a write through an append handle writes what fits and comes
// short, and one that finds no room at all fails with `error` (a full disk,
// or a device that fails there).  Truncations give the room back.
class FullDisk : public dos::EnvWrapper {
 public:
  FullDisk(long room, int error) : EnvWrapper(dos::current_env()), room_(room), error_(error) {}
  dos::Handle open_append(const char* p) override {
    const dos::Handle h = EnvWrapper::open_append(p);
    if (h != dos::kNoHandle) appending_.insert(h);
    return h;
  }
  void close_file(dos::Handle h) override {
    appending_.erase(h);
    EnvWrapper::close_file(h);
  }
  long write_file(dos::Handle h, const void* b, std::size_t n) override {
    if (appending_.count(h) == 0) return EnvWrapper::write_file(h, b, n);
    const long len = EnvWrapper::seek_file(h, 0, dos::SeekFrom::End);
    if (len < 0) return -1;
    const std::size_t fits = len >= room_ ? 0 : std::min<std::size_t>(n, std::size_t(room_ - len));
    if (fits == 0 && n > 0) {
      dos::set_last_error(error_);
      return -1;
    }
    return EnvWrapper::write_file(h, b, fits);
  }

 private:
  long room_;
  int error_;
  std::set<dos::Handle> appending_;
};

// Appends as (target, line).
using Appends = std::vector<std::pair<std::string, std::string>>;

Appends to(const char* target, const std::vector<std::string>& lines) {
  Appends a;
  for (const std::string& l : lines) a.emplace_back(target, l);
  return a;
}

// What the files and the outcome were after a delivery.
struct Result {
  std::map<std::string, std::string> files;
  std::uint32_t delivered = 0;
  int error = 0;
  std::string failed;
  bool operator==(const Result&) const = default;
};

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

  // The appends added as one transaction's, to their targets.
  void add(const Appends& appends) {
    engine::PendingAppends::State s;
    ASSERT_TRUE(pending_.scan(s));
    std::vector<const char*> names;
    std::vector<const unsigned char*> bytes;
    std::vector<std::size_t> lengths;
    for (const auto& [target, l] : appends) {
      names.push_back(target.c_str());
      bytes.push_back(reinterpret_cast<const unsigned char*>(l.data()));
      lengths.push_back(l.size());
    }
    ASSERT_TRUE(pending_.add(s, names.data(), bytes.data(), lengths.data(), appends.size()));
  }

  // Each target made to hold `old`, the appends waiting for it.
  void start(const Appends& appends, const std::string& old) {
    std::filesystem::remove(at("VL01APND.PND"));
    for (const auto& a : appends) write_host(at(a.first), old);
    add(appends);
  }

  Result result_of(const Appends& appends, std::uint32_t delivered, int error, const char* failed) {
    Result r;
    for (const auto& a : appends) r.files[a.first] = read_host(at(a.first));
    r.delivered = delivered;
    r.error = error;
    r.failed = failed;
    return r;
  }

  // The waiting appends delivered by the batch through `env`.
  Result delivered_through(dos::Env& env, const Appends& appends, const std::string& old) {
    start(appends, old);
    engine::PendingAppends::Outcome out;
    {
      dos::ScopedEnv use(env);
      engine::PendingAppends::State s;
      EXPECT_TRUE(pending_.scan(s));
      EXPECT_TRUE(pending_.deliver(s.delivered, nullptr, 0, out));
    }
    EXPECT_EQ(out.waiting, appends.size() - out.delivered);
    EXPECT_EQ(waiting(), appends.size() - out.delivered);
    return result_of(appends, out.delivered, out.error, out.failed);
  }

  // The same appends delivered one at a time through `env`, each target's
  // cursor starting at its length, the first that fails stopping them.
  Result one_at_a_time_through(dos::Env& env, const Appends& appends, const std::string& old) {
    start(appends, old);
    std::map<std::string, std::uint32_t> cursors;
    std::uint32_t delivered = 0;
    int error = 0;
    std::string failed;
    dos::ScopedEnv use(env);
    for (const auto& [target, l] : appends) {
      const dos::Handle h = dos::open_append(target.c_str());
      EXPECT_NE(h, dos::kNoHandle);
      if (cursors.count(target) == 0)
        cursors[target] = std::uint32_t(dos::seek_file(h, 0, dos::SeekFrom::End));
      const bool done =
          pending_.deliver_one(target.c_str(), h, cursors[target],
                               reinterpret_cast<const unsigned char*>(l.data()), l.size());
      if (!done) error = dos::last_error() != 0 ? dos::last_error() : dos::kErrWriteFault;
      dos::close_file(h);
      if (!done) {
        failed = target;
        break;
      }
      ++delivered;
    }
    return result_of(appends, delivered, error, failed.c_str());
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

// A write that fails at each append of a batch (or comes short) on a disk
// that takes no more: the file ends with whole lines, the rest wait, and
// the next delivery brings them once, in order.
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
    int error;         // what the write that finds no room gives
    long short_count;  // the room the failing line finds
  } kinds[] = {{"EIO", dos::dos_error_from_errno(EIO), 0},
               {"ENOSPC", dos::dos_error_from_errno(ENOSPC), 0},
               {"short", dos::kErrWriteFault, 11}};
  for (const Fault& f : kinds) {
    for (int at_line = 0; at_line < kLines; ++at_line) {
      SCOPED_TRACE(std::string(f.what) + " at line " + std::to_string(at_line));
      std::filesystem::remove(at("VL01APND.PND"));
      write_host(at("VMESSAGE.1"), "old\r\n");
      add(lines);
      std::string head = "old\r\n";
      for (int i = 0; i < at_line; ++i) head += lines[std::size_t(i)];
      {
        FullDisk full(long(head.size()) + f.short_count, f.error);
        dos::ScopedEnv use(full);
        const auto out = deliver_waiting();
        EXPECT_EQ(out.delivered, std::uint32_t(at_line));
        EXPECT_EQ(out.waiting, std::uint32_t(kLines - at_line));
        EXPECT_EQ(out.error, f.error);
        EXPECT_STREQ(out.failed, "VMESSAGE.1");
      }
      EXPECT_EQ(read_host(at("VMESSAGE.1")), head);
      EXPECT_EQ(waiting(), std::uint32_t(kLines - at_line));
      const auto out = deliver_waiting();
      EXPECT_EQ(out.delivered, std::uint32_t(kLines - at_line));
      EXPECT_EQ(read_host(at("VMESSAGE.1")), "old\r\n" + all);
      EXPECT_FALSE(std::filesystem::exists(at("VL01APND.PND")));
    }
  }
}

// A disk that fills at any byte of a batch (a gathered write cut short
// within an append, at its end, or finding no room): the message files and
// the outcome are those of the appends written one at a time.
TEST_F(PendingAppendsTest, AWriteCutShortAnywhereEndsAsOneAtATimeDelivery) {
  const std::string old = "old\r\n";
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) lines.push_back(line(i));
  const Appends one = to("VMESSAGE.1", lines);
  Appends two;  // alternating between two files, two in a row to the second
  for (std::size_t i = 0; i < lines.size(); ++i)
    two.emplace_back(i % 3 == 0 ? "VMESSAGE.1" : "VMESSAGE.2", lines[i]);
  std::size_t total = 0;
  for (const std::string& l : lines) total += l.size();
  for (const Appends* appends : std::vector<const Appends*>{&one, &two}) {
    for (const int error : {dos::dos_error_from_errno(ENOSPC), dos::dos_error_from_errno(EIO)}) {
      for (std::size_t room = old.size(); room <= old.size() + total + 1; ++room) {
        SCOPED_TRACE((appends == &one ? "one file, room " : "two files, room ") +
                     std::to_string(room) + ", error " + std::to_string(error));
        FullDisk gathered_disk(long(room), error);
        const Result gathered = delivered_through(gathered_disk, *appends, old);
        FullDisk single_disk(long(room), error);
        const Result single = one_at_a_time_through(single_disk, *appends, old);
        EXPECT_EQ(gathered, single);
        if (gathered != single) return;
      }
    }
  }
}

// A write that fails once, or comes short once (within an append, at its
// end), while the disk has room: what landed is kept or cut back, the rest
// follows, and every append is there once, in order.
TEST_F(PendingAppendsTest, AWriteThatFailsOnceLeavesEveryAppendOnceInOrder) {
  const std::string old = "old\r\n";
  std::vector<std::string> lines;
  std::string all;
  for (int i = 0; i < 4; ++i) {
    lines.push_back(line(i));
    all += lines.back();
  }
  struct Fault {
    const char* what;
    int error;
    long short_count;
  } faults_of[] = {
      {"EIO", dos::dos_error_from_errno(EIO), -1},
      {"nothing written", 0, 0},
      {"short within the first", 0, 9},
      {"short at the first's end", 0, long(lines[0].size())},
      {"short within the third", 0, long(lines[0].size() + lines[1].size() + 3)},
      {"short by a byte", 0, long(all.size() - 1)},
  };
  for (const Fault& f : faults_of) {
    SCOPED_TRACE(f.what);
    doubles::FaultEnv faults;
    faults.arm(doubles::Op::Write, 1, f.error, f.short_count);
    const Result r = delivered_through(faults, to("VMESSAGE.1", lines), old);
    EXPECT_EQ(r.delivered, lines.size());
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.files.at("VMESSAGE.1"), old + all);
    EXPECT_FALSE(std::filesystem::exists(at("VL01APND.PND")));
  }
}

// More appends than one write gathers, in bytes and in number, read from a
// pending file larger than its window: all there in order, in few writes;
// a disk that fills in a later write ends as one at a time; a damaged
// record far in the file ends the records there.
TEST_F(PendingAppendsTest, ABatchLargerThanOneGatheredWriteGoesOutWhole) {
  const std::string old = "old\r\n";
  std::vector<std::string> lines;
  std::string all;
  for (int i = 0; all.size() < 2 * engine::kPendingGather + 100; ++i) {
    lines.push_back(line(i));
    all += lines.back();
  }
  std::vector<std::string> small(std::size_t(engine::kPendingGatherMax) + 7, "x\r\n");
  std::string smalls;
  for (const std::string& l : small) smalls += l;
  for (const auto* batch : std::vector<const std::vector<std::string>*>{&lines, &small}) {
    const std::string expect = batch == &lines ? all : smalls;
    SCOPED_TRACE(batch == &lines ? "many bytes" : "many appends");
    doubles::FaultEnv count;
    const Result r = delivered_through(count, to("VMESSAGE.1", *batch), old);
    EXPECT_EQ(r.delivered, batch->size());
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.files.at("VMESSAGE.1"), old + expect);
    EXPECT_LE(count.calls(doubles::Op::Write), 4);  // three gathered writes and the header
  }
  for (const std::size_t room : {engine::kPendingGather + 5, engine::kPendingGather + 900}) {
    SCOPED_TRACE("room " + std::to_string(room));
    FullDisk gathered_disk(long(room), dos::dos_error_from_errno(ENOSPC));
    const Result gathered = delivered_through(gathered_disk, to("VMESSAGE.1", lines), old);
    FullDisk single_disk(long(room), dos::dos_error_from_errno(ENOSPC));
    const Result single = one_at_a_time_through(single_disk, to("VMESSAGE.1", lines), old);
    EXPECT_EQ(gathered, single);
    EXPECT_GT(gathered.delivered, 0u);
    EXPECT_LT(gathered.delivered, lines.size());
  }

  start(to("VMESSAGE.1", lines), old);
  std::string bytes = read_host(at("VL01APND.PND"));
  std::size_t record = engine::kPendingHeadSize;
  const std::size_t damaged = lines.size() - 3;
  for (std::size_t i = 0; i < damaged; ++i)
    record += engine::kPendingRecordHead + lines[i].size() + engine::kPendingSumSize;
  bytes[record + engine::kPendingRecordHead + 1] ^= 1;
  write_host(at("VL01APND.PND"), bytes);
  engine::PendingAppends::State s;
  ASSERT_TRUE(pending_.scan(s));
  EXPECT_EQ(s.records, damaged);
}

// Another program's line added to the file just before the batch's first
// write to it: the batch, back at the file after another, goes on after
// its own bytes, and an append equal to one written before is written
// again, never taken for the one that is there.
TEST_F(PendingAppendsTest, ALineAddedByAnotherProgramNeverHidesAnAppend) {
  class Foreign : public dos::EnvWrapper {
   public:
    Foreign() : EnvWrapper(dos::current_env()) {}
    dos::Handle open_append(const char* p) override {
      const dos::Handle h = EnvWrapper::open_append(p);
      if (!added_ && std::strcmp(p, "VMESSAGE.1") == 0) first_ = h;
      return h;
    }
    long write_file(dos::Handle h, const void* b, std::size_t n) override {
      if (h == first_ && !added_) {
        added_ = true;
        const std::string other =
            "9\bANOTHER\bNODE\b03/14/92\b09:05\bA LONG LINE OF ITS OWN\b\b\r\n";
        EnvWrapper::write_file(h, other.data(), other.size());
      }
      return EnvWrapper::write_file(h, b, n);
    }

   private:
    dos::Handle first_ = dos::kNoHandle;
    bool added_ = false;
  } foreign;
  const std::string a = line(1);
  const std::string b = line(2);
  const Result r = delivered_through(
      foreign, {{"VMESSAGE.1", a}, {"VMESSAGE.2", b}, {"VMESSAGE.1", a}, {"VMESSAGE.1", b}}, "");
  EXPECT_EQ(r.delivered, 4u);
  EXPECT_EQ(r.files.at("VMESSAGE.1"),
            "9\bANOTHER\bNODE\b03/14/92\b09:05\bA LONG LINE OF ITS OWN\b\b\r\n" + a + a + b);
  EXPECT_EQ(r.files.at("VMESSAGE.2"), b);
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
