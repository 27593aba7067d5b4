// The DOS clock: date and time from the local clock, and the wait.

#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include "platform/dos.h"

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

}  // namespace
