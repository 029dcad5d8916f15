#include "agent/telemetry_loop.h"

#include "core/log.h"
#include "telemetry/snapshot.h"

namespace zevrin {

namespace {
// How often a clock other than the system's is looked at while waiting.
constexpr std::chrono::milliseconds kPollSlice{5};
}  // namespace

using Step = telemetry::TelemetrySchedule::Step;

TelemetryLoop::TelemetryLoop(Clock& clock, std::shared_ptr<telemetry::Collector> collector,
                             Send send, bool verbose, telemetry::TelemetrySchedule::Jitter jitter)
    : clock_(clock),
      collector_(std::move(collector)),
      send_(std::move(send)),
      verbose_(verbose),
      schedule_(clock, std::move(jitter)),
      thread_([this] { run(); }) {}

TelemetryLoop::~TelemetryLoop() {
  stop();
}

void TelemetryLoop::kick() {
  if (!schedule_.kick()) return;  // one is already waiting
  // The loop checks for a kick under mu_ before it waits: once mu_ was free
  // here, it either saw this kick or is waiting and gets the notice.
  { std::lock_guard<std::mutex> lk(mu_); }
  cv_.notify_all();
}

void TelemetryLoop::requestStop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void TelemetryLoop::stop() {
  requestStop();
  thread_.join();
}

bool TelemetryLoop::waitUntil(Clock::time_point until, bool wakeOnKick) {
  std::unique_lock<std::mutex> lk(mu_);
  auto woken = [&] { return stop_ || (wakeOnKick && schedule_.kickPending()); };
  if (&clock_ == &systemClock()) {
    cv_.wait_until(lk, until, woken);
  } else {
    while (!woken() && clock_.now() < until) cv_.wait_for(lk, kPollSlice);
  }
  return !stop_;
}

void TelemetryLoop::run() {
  for (;;) {
    Step s = schedule_.next();
    switch (s.kind) {
      case Step::Kind::Wait:
        if (!waitUntil(s.until, true)) return;
        break;
      case Step::Kind::Sleep:
        if (!waitUntil(s.until, false)) return;
        break;
      case Step::Kind::Collect:
        collectAndSend(s);
        {
          std::lock_guard<std::mutex> lk(mu_);
          if (stop_) return;
        }
        break;
    }
  }
}

void TelemetryLoop::collectAndSend(const Step& step) {
  telemetry::Snapshot snap = collector_->collectTelemetry();
  if (!schedule_.includePrograms(step, snap.ProgramsHash)) snap.Programs.clear();
  proto::Msg m;
  m.Type = "telemetry";
  m.Data = telemetry::encodeSnapshot(snap);
  // Not sent (no connection, say): dropped, and the hash is not recorded.
  if (!send_(m).ok()) return;
  schedule_.delivered(snap.ProgramsHash);
  if (verbose_)
    logf("Telemetrija poslana (%zu B, programa %zu)", m.Data.size(), snap.Programs.size());
}

}  // namespace zevrin
