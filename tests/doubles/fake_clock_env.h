// An environment whose clock stands still until a wait (or the test) moves
// it: a wait advances it at once by what was asked, so that nothing sleeps.
//
//   doubles::FakeClockEnv clock(dos::default_env(), {2024, 3, 1}, {23, 59, 0, 0});
//   dos::ScopedEnv use(clock);
//   clock.on_wait([&](int nth) { if (nth == 2) lock.release(); });
//   ... run ...  clock.waits(), clock.waited()
#pragma once

#include <functional>

#include "platform/env.h"

namespace doubles {

class FakeClockEnv : public dos::EnvWrapper {
 public:
  explicit FakeClockEnv(dos::Env& target = dos::current_env(), dos::Date date = {2024, 1, 1},
                        dos::Time time = {12, 0, 0, 0});

  // Set the clock (date and time of day, as valid as the real clock's).
  void set(dos::Date date, dos::Time time);
  // Move it on; passing midnight moves the date.
  void advance(long hundredths);

  // Waits made, and the hundredths they asked for in all.
  int waits() const { return waits_; }
  long waited() const { return waited_; }
  // Called after the nth wait (from 1) has moved the clock.
  void on_wait(std::function<void(int nth)> hook) { hook_ = std::move(hook); }

  dos::Date system_date() override;
  dos::Time system_time() override;
  void wait_hundredths(unsigned hundredths) override;
  // Only the clock is faked: a batch of deletions goes on to the target as
  // one, to be carried out as it would be there.
  void delete_files(const char* const* paths, std::size_t count, int* errors) override {
    target().delete_files(paths, count, errors);
  }

 private:
  long days_ = 0;        // days since 1970-01-01
  long hundredths_ = 0;  // of the day
  int waits_ = 0;
  long waited_ = 0;
  std::function<void(int)> hook_;
};

}  // namespace doubles
