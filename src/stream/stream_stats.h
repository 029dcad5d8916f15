// The figures of one streamer run: the totals that the run logs when it
// ends, and the 10-second window that a verbose streamer logs as it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/clock.h"

namespace zevrin {

inline constexpr std::chrono::seconds kVerboseInterval{10};

// The totals of one run.
struct sessionStats {
  Clock::time_point start;
  int64_t captures = 0, unchanged = 0, frames = 0, bytes = 0;
  Clock::duration captureTime{}, encodeTime{};
  std::string codec;

  // The summary line, with the capturer's method; nothing for a run shorter
  // than 1 s or without captures.
  void log(Clock::time_point now, const std::string& method) const;
};

class StreamStats {
 public:
  // A verbose run also logs its throughput every kVerboseInterval.
  StreamStats(Clock::time_point start, bool verbose);

  // One capture call that took this long.
  void countCapture(Clock::duration took);
  // A capture that found the screen unchanged.
  void countUnchanged();
  // Encoding time of one picture.
  void countEncode(Clock::duration took);
  // A frame of this many bytes, sent.
  void countFrame(int64_t bytes);
  // A loop without capture because the channel held too much.
  void countSkipped();

  // When verbose and the window has lasted kVerboseInterval: logs it and
  // starts the next one.
  void logWindow(Clock::time_point now);
  // The run's summary, with the capturer's method and the codec in use.
  void logRun(Clock::time_point now, const std::string& method, const std::string& codec);

 private:
  struct Window {
    Clock::time_point start;
    int64_t frames = 0, bytes = 0, captures = 0, skipped = 0;
    Clock::duration captureTime{}, encodeTime{};
  };

  sessionStats run_;
  Window win_;
  const bool verbose_;
};

}  // namespace zevrin
