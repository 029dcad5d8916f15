// The telemetry loop: on a thread of its own, it takes an inventory snapshot
// when the schedule says so (every 15 minutes, and after each registration)
// and sends it to the server as "telemetry", with the program list only when
// the schedule asks for it. A snapshot that cannot be sent is dropped.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/error.h"
#include "core/thread.h"
#include "proto/msg.h"
#include "telemetry/collector.h"
#include "telemetry/schedule.h"

namespace zevrin {

class TelemetryLoop {
 public:
  using Send = std::function<Error(const proto::Msg&)>;
  // Starts the loop's thread. The schedule counts on clock (a test's clock,
  // or a faster one, is looked at every few milliseconds; the system's is
  // waited on).
  TelemetryLoop(Clock& clock, std::shared_ptr<telemetry::Collector> collector, Send send,
                bool verbose, telemetry::TelemetrySchedule::Jitter jitter = {});
  TelemetryLoop(const TelemetryLoop&) = delete;
  TelemetryLoop& operator=(const TelemetryLoop&) = delete;
  ~TelemetryLoop();  // stop()

  // A registration asks for a snapshot soon; never waits. Any thread.
  void kick();
  // The loop ends after the step under way (a snapshot being taken takes
  // its second); does not wait.
  void requestStop();
  // requestStop(), then waits for the thread. Idempotent.
  void stop();

 private:
  void run();
  // Waits until the clock reaches until, or a kick is pending (when
  // wakeOnKick), or a stop; false on a stop.
  bool waitUntil(Clock::time_point until, bool wakeOnKick);
  void collectAndSend(const telemetry::TelemetrySchedule::Step& step);

  Clock& clock_;
  const std::shared_ptr<telemetry::Collector> collector_;
  const Send send_;
  const bool verbose_;
  telemetry::TelemetrySchedule schedule_;
  std::mutex mu_;  // with cv_: the waits of the loop; guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  Thread thread_;  // last: joined before the members go
};

}  // namespace zevrin
