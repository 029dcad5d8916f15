// A session's screen stream: picks the monitor, captures it, scales it to
// the technician's viewport, and sends JPEG tiles or H.264 on the screen
// channel at the set frame rate, holding back while the channel's send
// buffer is full. The streamer itself keeps the technician's settings and
// runs the loop (pacing, the slow link, capture failures); FrameSource gives
// the pictures, FrameEncoder turns them into messages and StreamStats counts
// and logs the figures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "platform/platform.h"
#include "stream/frame_source.h"
#include "stream/screen_channel.h"

namespace zevrin {

// More than this many bytes waiting in the channel: no capture this loop.
inline constexpr uint64_t kSlowLinkBytes = 524288;
inline constexpr std::chrono::milliseconds kCaptureRetry{250};

class streamer {
 public:
  // quality 10..95 and fps 1..60, as the agent's options give them. The
  // clock measures time (pacing, statistics); waiting is always real.
  streamer(int64_t quality, int64_t fps, bool verbose, Clock& clock = systemClock());

  // Reports the codec in use ("jpeg" or "h264") and, for a fall-back from
  // H.264, why. Called from run's thread, never under the streamer's lock.
  // Set it before run starts.
  std::function<void(const std::string& codec, const Error& err)> notify;

  // The streaming loop; returns after stop, when the channel is no longer
  // open, when a send fails or when no capturer can be made.
  void run(std::shared_ptr<ScreenChannel> ch);
  // Ends run within one wait; further calls do nothing.
  void stop();

  // Bounds and stores a positive quality and fps; a new display index (>= 0)
  // is stored and true returned.
  bool configure(int64_t quality, int64_t fps, std::optional<int64_t> display);
  // No list: nothing changes. Otherwise H.264 is accepted when the list has "h264".
  void setCodecs(const std::optional<std::vector<std::string>>& codecs);
  void setViewport(int64_t w, int64_t h);
  void rescanDisplays();
  void requestFull();

  // A point of the streamed picture on the monitor (the centre of the
  // streamed pixel when scaled), with the monitor.
  struct Point {
    int64_t x = 0, y = 0;
    Display display;
  };
  Point toDisplay(int64_t x, int64_t y);
  int64_t displayIndex(const std::vector<Display>& list);

  // Waits for d; false as soon as stop has been called.
  bool sleep(Clock::duration d);

  // Settings, for the session's use and for tests.
  struct Settings {
    int64_t quality, fps, display, maxW, maxH;
    bool full, rescan, h264;
  };
  Settings snapshot();

 private:
  // A new monitor or picture size: published for toDisplay, a complete
  // frame asked for, the size sent and logged. False when the send failed.
  bool announce(ScreenChannel& ch, const FrameSource& source);

  std::mutex mu_;
  int64_t quality_;
  int64_t fps_;
  int64_t display_ = -1;
  Display current_;
  int64_t outW_ = 0, outH_ = 0;
  int64_t maxW_ = 0, maxH_ = 0;
  bool full_ = false;
  bool rescan_ = false;
  const bool verbose_;
  bool h264_ = false;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;

  Clock& clock_;
};

}  // namespace zevrin
