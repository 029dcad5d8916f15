// Time source that tests can replace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zevrin {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep(duration d) = 0;
};

// The real monotonic clock.
Clock& systemClock();

// A clock that only moves when told to; sleep() advances it at once and
// records the requested duration.
class FakeClock : public Clock {
 public:
  time_point now() override;
  void sleep(duration d) override;
  void advance(duration d);
  std::vector<duration> sleeps();

 private:
  std::mutex mu_;
  time_point now_{std::chrono::hours(1000)};
  std::vector<duration> sleeps_;
};

// A clock that runs factor times faster than base: what base counts as one
// second, this one counts as factor seconds. now() starts at base's now()
// when the clock is made; sleep(d) sleeps d / factor on base.
class ScaledClock : public Clock {
 public:
  ScaledClock(Clock& base, double factor);
  time_point now() override;
  void sleep(duration d) override;
  double factor() const { return factor_; }

 private:
  Clock& base_;
  const double factor_;
  const time_point origin_;
};

}  // namespace zevrin
