// How a captured picture becomes screen-channel messages: JPEG tiles of
// the changed areas, or H.264 access units while the technician accepts
// H.264 and the encoder works. After the first failure of H.264 (no
// encoder, or an encoding error) the run stays on JPEG.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "platform/image.h"
#include "platform/platform.h"
#include "stream/tiles.h"

namespace zevrin {

// What encoding one picture gave.
struct EncodedFrame {
  // Something goes out for this picture: messages, in order (JPEG tiles
  // that all stayed too large give a frame without messages).
  bool frame = false;
  std::vector<std::string> messages;
  // Encoding took place and took this long.
  bool timed = false;
  Clock::duration took{};
  // H.264 failed on this picture: nothing goes out, and the next picture
  // must be complete.
  bool needFull = false;
};

// The encoding of one streamer run, on the run's thread.
class FrameEncoder {
 public:
  // Reports the codec in use ("jpeg" or "h264") and, for a fall-back from
  // H.264, why; called from encode.
  using Notify = std::function<void(const std::string& codec, const Error& err)>;

  FrameEncoder(Clock& clock, Notify notify);
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;
  ~FrameEncoder();

  // A new streamed picture of w x h: a new tile planner, and the video
  // encoder (if any) closed; the next H.264 picture starts a new one.
  void restart(int w, int h);

  // Encodes cur, whose previous picture was prev (both of the size given to
  // restart). full asks for every tile at the full quality or an H.264 key
  // frame; h264 says whether the technician accepts H.264; quality 10..95,
  // fps 1..60.
  EncodedFrame encode(const Image& prev, const Image& cur, bool full, bool h264, int64_t quality,
                      int64_t fps);

  // "", "jpeg" or "h264": the codec of the last frame or fall-back.
  const std::string& codec() const { return codec_; }

  // Closes the video encoder, if any.
  void close();

 private:
  void closeVideo();
  // JPEG for the rest of the run, after H.264 failed with err.
  void fallBack(const Error& err);
  void useCodec(const std::string& c);

  Clock& clock_;
  Notify notify_;
  std::unique_ptr<tilePlanner> planner_;
  std::unique_ptr<videoEncoder> video_;
  std::string codec_;
  bool h264Failed_ = false;
};

}  // namespace zevrin
