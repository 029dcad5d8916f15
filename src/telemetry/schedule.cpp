/*
 * Picks the loop's next step by checking a running delay first, then a pending kick, then the
 * regular due time. kick() only sets a flag under mu_, and next() takes it and starts the delay.
 * The due time and delay fields have no lock, so next() must stay on one thread.
 */
#include "telemetry/schedule.h"

#include "core/random.h"

namespace zevrin::telemetry {

TelemetrySchedule::TelemetrySchedule(Clock& clock, Jitter jitter)
    : clock_(clock), jitter_(std::move(jitter)), due_(clock.now() + kInterval) {
  if (!jitter_) {
    // The 300 s limit becomes 300000, so the draw is in whole milliseconds.
    jitter_ = [](Clock::duration limit) -> Clock::duration {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
      return std::chrono::milliseconds(randomBelow(static_cast<uint32_t>(ms)));
    };
  }
}

bool TelemetrySchedule::kick() {
  std::lock_guard<std::mutex> l(mu_);
  if (kickPending_) return false;
  kickPending_ = true;
  return true;
}

bool TelemetrySchedule::kickPending() {
  std::lock_guard<std::mutex> l(mu_);
  return kickPending_;
}

TelemetrySchedule::Step TelemetrySchedule::next() {
  const auto now = clock_.now();
  Step s;
  // A kick arriving during the delay stays in kickPending_, because this branch returns before the
  // flag is read.
  if (delaying_) {
    if (now < delayEnd_) {
      s.kind = Step::Kind::Sleep;
      s.until = delayEnd_;
      return s;
    }
    delaying_ = false;
    due_ = now + kInterval;
    s.kind = Step::Kind::Collect;
    s.afterKick = true;
    return s;
  }
  bool kicked = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    kicked = kickPending_;
    kickPending_ = false;
  }
  if (kicked) {
    Clock::duration delay = kKickDelay;
    if (kickServed_) delay += jitter_(kMaxJitter);
    kickServed_ = true;
    delaying_ = true;
    delayEnd_ = now + delay;
    s.kind = Step::Kind::Sleep;
    s.until = delayEnd_;
    return s;
  }
  if (now >= due_) {
    due_ = now + kInterval;
    s.kind = Step::Kind::Collect;
    return s;
  }
  s.kind = Step::Kind::Wait;
  s.until = due_;
  return s;
}

bool TelemetrySchedule::includePrograms(const Step& s, const std::string& programsHash) {
  std::lock_guard<std::mutex> l(hashMu_);
  // The hash stays empty until delivered() runs, so a failed send makes the next snapshot carry
  // the programs again.
  if (s.afterKick) sentHash_.clear();
  return programsHash != sentHash_;
}

void TelemetrySchedule::delivered(const std::string& programsHash) {
  std::lock_guard<std::mutex> l(hashMu_);
  sentHash_ = programsHash;
}

}  // namespace zevrin::telemetry
