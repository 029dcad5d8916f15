// Where the streamer's pictures come from: the monitor list and the choice
// of the monitor, the capturer, and the reduction of the captured picture
// to the streamed size.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "platform/image.h"
#include "platform/platform.h"

namespace zevrin {

inline constexpr std::chrono::seconds kDisplayReadInterval{2};

// The display whose Index is chosen; else the first primary; else the first;
// else a zero display.
Display pickDisplay(const std::vector<Display>& list, int64_t chosen);

// The pictures of one streamer run, on one thread. Two pictures of the
// streamed size take turns as the current and the previous one; when the
// streamed size is smaller than the monitor's, the monitor is captured into
// a third picture of its own size and reduced into the current one.
class FrameSource {
 public:
  // A source on a new capturer of the platform.
  static Result<std::unique_ptr<FrameSource>> open(platform& p);
  FrameSource(platform& p, std::unique_ptr<capturer> cap);
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;
  ~FrameSource();

  // Reads the monitor list when there is none yet, when rescan is set or
  // when more than kDisplayReadInterval has passed since the last read; a
  // failed read keeps the list that there is. An error only while there is
  // no list at all.
  Error readDisplays(Clock::time_point now, bool rescan);

  // Chooses the monitor from the list (readDisplays succeeded) and the
  // streamed size for a viewport of maxW x maxH (0 = no limit). True when
  // the monitor or the size changed, or on the first call: the pictures
  // are then new and blank.
  bool choose(int64_t chosen, int64_t maxW, int64_t maxH);
  const Display& display() const { return display_; }
  int64_t outW() const { return cur_.W; }
  int64_t outH() const { return cur_.H; }
  bool scaling() const { return scaling_; }

  // Captures the chosen monitor into the current picture (errUnchanged as
  // the capturer gives it).
  Error capture(bool force);
  const Image& picture() const { return cur_; }
  const Image& previous() const { return prev_; }
  // The current picture becomes the previous one, the reference for the
  // next change detection.
  void advance() { std::swap(cur_, prev_); }

  // The capture method last used (see capturer::Method).
  std::string method();
  // Closes the capturer; later calls do nothing.
  void close();

 private:
  platform& platform_;
  std::unique_ptr<capturer> capturer_;
  std::optional<std::vector<Display>> list_;
  Clock::time_point listRead_{};
  Display display_;     // chosen at the last choose
  Display configured_;  // the pictures are made for this one
  bool havePicture_ = false;
  bool scaling_ = false;
  Image cur_, prev_, full_;
};

}  // namespace zevrin
