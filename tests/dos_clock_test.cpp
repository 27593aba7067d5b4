// The DOS clock: date and time from the local clock, and the wait, driven
// by faked readings so that it does not sleep.

#include <algorithm>
#include <ctime>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace {

// ---------------------------------------------------------------------------
// Clock

TEST(DosClockTest, DateAndTimeFollowTheLocalClock) {
  std::time_t before = std::time(nullptr);
  dos::Date d = dos::system_date();
  dos::Time t = dos::system_time();
  std::time_t after = std::time(nullptr);
  struct tm tm {};
  localtime_r(&before, &tm);
  struct tm tm_after {};
  localtime_r(&after, &tm_after);
  if (tm.tm_mday == tm_after.tm_mday) {  // not across midnight
    EXPECT_EQ(d.year, tm.tm_year + 1900);
    EXPECT_EQ(d.month, tm.tm_mon + 1);
    EXPECT_EQ(d.day, tm.tm_mday);
    EXPECT_EQ(t.hour, tm_after.tm_hour);
  }
  EXPECT_GE(t.minute, 0);
  EXPECT_LE(t.minute, 59);
  EXPECT_GE(t.hundredths, 0);
  EXPECT_LE(t.hundredths, 99);
}

// The real wait polls the time of day; its counting, fed faked readings.
TEST(DosClockTest, WaitCountsAcrossMidnightAndStopsWhenTheClockIsSetBack) {
  struct Clock {
    std::vector<dos::Time> readings;
    std::size_t next = 0;
    int pauses = 0;
  };
  auto now = [](void* c) {
    Clock& k = *static_cast<Clock*>(c);
    return k.readings[std::min(k.next++, k.readings.size() - 1)];
  };
  auto pause = [](void* c) { ++static_cast<Clock*>(c)->pauses; };
  struct Case {
    const char* what;
    std::vector<dos::Time> readings;
    unsigned hundredths;
    int pauses;
  };
  const Case cases[] = {
      {"steady", {{10, 0, 0, 0}, {10, 0, 0, 5}, {10, 0, 0, 10}, {10, 0, 0, 15}}, 15, 3},
      {"midnight", {{23, 59, 59, 90}, {23, 59, 59, 99}, {0, 0, 0, 4}, {0, 0, 0, 9}}, 15, 3},
      {"set back", {{10, 0, 0, 0}, {9, 0, 0, 0}}, 150, 1},
      {"nothing", {{10, 0, 0, 0}}, 0, 0},
  };
  for (const Case& c : cases) {
    Clock k{c.readings};
    dos::detail::wait_on_clock(c.hundredths, now, pause, &k);
    EXPECT_EQ(k.pauses, c.pauses) << c.what;
  }
}

}  // namespace
