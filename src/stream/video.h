// The H.264 encoder that the streamer asks for when the technician accepts
// H.264. The default factory has no encoder and always fails, so the stream
// falls back to JPEG; a build with an encoder installs its own factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.h"
#include "platform/platform.h"

namespace zevrin {

// "H.264 koder nije dostupan": no encoder in this build.
const Error& errNoVideoEncoder();

using VideoEncoderFactory = std::function<Result<std::unique_ptr<videoEncoder>>(
    int64_t width, int64_t height, int64_t fps, int64_t quality)>;

// An encoder for pictures of width x height at fps frames per second and
// quality 10..95.
Result<std::unique_ptr<videoEncoder>> newVideoEncoder(int64_t width, int64_t height, int64_t fps,
                                                      int64_t quality);

// Replaces the factory behind newVideoEncoder (nullptr: back to none). Set it
// before any stream starts.
void setVideoEncoderFactory(VideoEncoderFactory f);

}  // namespace zevrin
