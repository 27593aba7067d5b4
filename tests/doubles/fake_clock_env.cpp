// The faked clock: a day number and the hundredths of that day.
#include "tests/doubles/fake_clock_env.h"

#include <chrono>

namespace doubles {

namespace {

// Keeps the time as a day count plus the hundredths within that day, and converts to calendar form
// only when read. Given a valid time of day, both setting and advancing leave the hundredths
// inside one day, which the reader of the time relies on. A wait is just an advance plus
// bookkeeping, so it returns without blocking.
constexpr long kHundredthsPerDay = 24L * 60 * 60 * 100;

}  // namespace

FakeClockEnv::FakeClockEnv(dos::Env& target, dos::Date date, dos::Time time) : EnvWrapper(target) {
  set(date, time);
}

void FakeClockEnv::set(dos::Date date, dos::Time time) {
  using namespace std::chrono;
  const year_month_day ymd{year{date.year}, month{unsigned(date.month)}, day{unsigned(date.day)}};
  days_ = sys_days{ymd}.time_since_epoch().count();
  hundredths_ = ((long(time.hour) * 60 + time.minute) * 60 + time.second) * 100 + time.hundredths;
}

void FakeClockEnv::advance(long hundredths) {
  long total = hundredths_ + hundredths;
  long days = total / kHundredthsPerDay;
  total %= kHundredthsPerDay;
  // Division rounds toward zero, so going back past midnight leaves a negative remainder: 100
  // advanced by -300 gives -200, which becomes 8639800 on the previous day.
  if (total < 0) {
    total += kHundredthsPerDay;
    --days;
  }
  days_ += days;
  hundredths_ = total;
}

dos::Date FakeClockEnv::system_date() {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{days_}}};
  return dos::Date{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day()))};
}

dos::Time FakeClockEnv::system_time() {
  long h = hundredths_;
  return dos::Time{int(h / 360000), int(h / 6000 % 60), int(h / 100 % 60), int(h % 100)};
}

void FakeClockEnv::wait_hundredths(unsigned hundredths) {
  advance(long(hundredths));
  ++waits_;
  waited_ += long(hundredths);
  if (hook_) hook_(waits_);
}

}  // namespace doubles
