// When the telemetry loop takes a snapshot, and whether the snapshot carries
// the program list. No threads of its own: the loop asks next() what to do,
// waits as told, and reports what became of each snapshot it sent.
//
// The owner's loop:
//   for (;;) {
//     Step s = schedule.next();
//     if (s.kind == Wait) wait until s.until or kickPending();
//     else if (s.kind == Sleep) sleep until s.until;
//     else { collect; if (!includePrograms(s, hash)) drop programs; send;
//            if sent, delivered(hash); }
//   }
//
// A snapshot is due 15 minutes after the previous one (after the start for
// the first), and after each registration (kick): 20 seconds after the first
// kick of the process, 20 s plus a random part below 300 s after later ones.
// While such a delay runs, one further kick may wait (more are dropped); it
// is served after the snapshot. The first snapshot after a kick always
// carries the programs; later ones only when the list's hash differs from
// the one last delivered.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace zevrin::telemetry {

class TelemetrySchedule {
 public:
  static constexpr std::chrono::minutes kInterval{15};
  static constexpr std::chrono::seconds kKickDelay{20};
  static constexpr std::chrono::seconds kMaxJitter{300};

  // jitter(limit) returns a duration in [0, limit); uniformly random when empty.
  using Jitter = std::function<Clock::duration(Clock::duration limit)>;

  explicit TelemetrySchedule(Clock& clock, Jitter jitter = {});

  // A registration asks for a snapshot; false when one is already waiting
  // (this one is dropped). Never blocks on the loop; any thread.
  bool kick();
  bool kickPending();

  struct Step {
    enum class Kind {
      Wait,     // until `until`, or until kickPending(), then ask again
      Sleep,    // until `until` whatever arrives (the delay after a kick), then ask again
      Collect,  // take a snapshot now
    };
    Kind kind = Kind::Wait;
    Clock::time_point until{};
    bool afterKick = false;  // Collect: this snapshot answers a kick
  };
  // What the loop does now. Collect also starts the next 15-minute interval.
  Step next();

  // For a snapshot collected after step s with the given programs hash:
  // whether to send its program list. After a kick the delivered hash is
  // forgotten first.
  bool includePrograms(const Step& s, const std::string& programsHash);
  // The snapshot with this hash reached the server.
  void delivered(const std::string& programsHash);

 private:
  Clock& clock_;
  Jitter jitter_;
  std::mutex mu_;  // kick state, touched from registrations
  bool kickPending_ = false;

  // The loop's own state.
  Clock::time_point due_;
  bool delaying_ = false;
  Clock::time_point delayEnd_{};
  bool kickServed_ = false;
  std::mutex hashMu_;
  std::string sentHash_;
};

}  // namespace zevrin::telemetry
