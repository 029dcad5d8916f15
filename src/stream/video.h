// The video encoder that the streamer asks for when the technician accepts
// H.264: openh264 (h264_encoder.h) unless a test installs another factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.h"
#include "platform/platform.h"

namespace zevrin {

// No H.264 encoder can be made in this process (its library is missing);
// recognised by identity inside the error that tells why.
const Error& errNoVideoEncoder();

using VideoEncoderFactory = std::function<Result<std::unique_ptr<videoEncoder>>(
    int64_t width, int64_t height, int64_t fps, int64_t quality)>;

// An encoder for pictures of width x height at fps frames per second and
// quality 10..95. Every failure is an error, after which the stream goes on
// with JPEG.
Result<std::unique_ptr<videoEncoder>> newVideoEncoder(int64_t width, int64_t height, int64_t fps,
                                                      int64_t quality);

// Replaces the factory behind newVideoEncoder (nullptr: back to openh264).
// Set it before any stream starts.
void setVideoEncoderFactory(VideoEncoderFactory f);

}  // namespace zevrin
