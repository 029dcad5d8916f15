/*
 * Three time sources behind one interface: the process-wide steady clock, a mutex-guarded clock
 * that moves only through calls, and a wrapper that stretches the time passed on another clock by
 * a factor.
 */
#include "core/clock.h"

#include <thread>

namespace zevrin {

namespace {
class SystemClock : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(duration d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& systemClock() {
  static SystemClock c;
  return c;
}

Clock::time_point FakeClock::now() {
  std::lock_guard<std::mutex> lk(mu_);
  return now_;
}

void FakeClock::sleep(duration d) {
  std::lock_guard<std::mutex> lk(mu_);
  sleeps_.push_back(d);
  now_ += d;
}

void FakeClock::advance(duration d) {
  std::lock_guard<std::mutex> lk(mu_);
  now_ += d;
}

std::vector<Clock::duration> FakeClock::sleeps() {
  std::lock_guard<std::mutex> lk(mu_);
  return sleeps_;
}

// A factor of zero or less, or NaN, becomes 1, so sleep() never divides by zero.
ScaledClock::ScaledClock(Clock& base, double factor)
    : base_(base), factor_(factor > 0 ? factor : 1), origin_(base.now()) {}

Clock::time_point ScaledClock::now() {
  // With factor 10, 2 s passed on base read as origin_ + 20 s.
  auto passed = std::chrono::duration<double>(base_.now() - origin_) * factor_;
  return origin_ + std::chrono::duration_cast<duration>(passed);
}

void ScaledClock::sleep(duration d) {
  base_.sleep(std::chrono::duration_cast<duration>(std::chrono::duration<double>(d) / factor_));
}

}  // namespace zevrin
