/*
 * Makes video encoders through a replaceable factory kept behind a mutex, with newH264Encoder as
 * the default.
 */
#include "stream/video.h"

#include <mutex>

#include "stream/h264_encoder.h"

namespace zevrin {

const Error& errNoVideoEncoder() {
  static const Error e = Error::make("H.264 koder nije dostupan");
  return e;
}

namespace {
std::mutex factoryMu;
VideoEncoderFactory& factory() {
  static VideoEncoderFactory f;
  return f;
}
}  // namespace

Result<std::unique_ptr<videoEncoder>> newVideoEncoder(int64_t width, int64_t height, int64_t fps,
                                                      int64_t quality) {
  VideoEncoderFactory f;
  {
    std::lock_guard<std::mutex> lk(factoryMu);
    // Copied so that the lock is released before the factory runs; making an encoder then does not
    // hold up setVideoEncoderFactory.
    f = factory();
  }
  if (!f) return newH264Encoder(width, height, fps, quality);
  return f(width, height, fps, quality);
}

void setVideoEncoderFactory(VideoEncoderFactory f) {
  std::lock_guard<std::mutex> lk(factoryMu);
  factory() = std::move(f);
}

}  // namespace zevrin
