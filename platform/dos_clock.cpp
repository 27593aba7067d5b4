// The system date and time of day, read through the C library's clock and
// local time (so that tools that fake the time for a process apply), and
// the wait on the time-of-day clock.
#include <ctime>

#include "platform/dos.h"
#include "platform/dos_internal.h"
#include "platform/posix_env.h"

namespace dos {

namespace {

constexpr long kHundredthsPerDay = 24L * 60 * 60 * 100;

long hundredths_of_day(const Time& t) {
  return ((long(t.hour) * 60 + t.minute) * 60 + t.second) * 100 + t.hundredths;
}

void pause_a_hundredth() {
  struct timespec pause {
    0, 10 * 1000 * 1000
  };
  nanosleep(&pause, nullptr);
}

}  // namespace

// The time of day is polled like the DOS clock: each step between two
// readings is taken modulo a day, so that passing midnight counts on.  A
// clock set back (a step of nearly a day) ends the wait rather than
// stretching it.
void detail::wait_on_clock(unsigned hundredths, Time (*now)(void*), void (*pause)(void*),
                           void* context) {
  long previous = hundredths_of_day(now(context));
  unsigned long waited = 0;
  while (waited < hundredths) {
    pause(context);
    long reading = hundredths_of_day(now(context));
    waited +=
        static_cast<unsigned long>((reading - previous + kHundredthsPerDay) % kHundredthsPerDay);
    previous = reading;
  }
}

namespace posix {

Date system_date() {
  std::time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

Time system_time() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::time_t secs = ts.tv_sec;
  struct tm tm {};
  localtime_r(&secs, &tm);
  int second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second stays in its minute
  return Time{tm.tm_hour, tm.tm_min, second, int(ts.tv_nsec / 10000000)};
}

void wait_hundredths(unsigned hundredths) {
  detail::wait_on_clock(
      hundredths, [](void*) { return system_time(); }, [](void*) { pause_a_hundredth(); }, nullptr);
}

}  // namespace posix
}  // namespace dos
