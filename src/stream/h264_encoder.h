// The H.264 encoder on openh264. One RGBA picture in, converted to I420 by
// the program itself, one Annex B access unit out, within the same call. Set
// up for low latency: a constant quantiser chosen from the streamer's
// quality, no frame skipping, no B-frames, one reference picture, up to four
// slices coded on threads of the encoder's own, a key frame every 120 s at
// the nominal frame rate and whenever the caller asks.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "platform/platform.h"
#include "stream/pool.h"

namespace zevrin {

// Encoded sizes, after rounding down to even numbers.
inline constexpr int64_t kH264MinSide = 64;
inline constexpr int64_t kH264MaxWidth = 4096;
inline constexpr int64_t kH264MaxHeight = 2304;
// Key frames come on request; otherwise one every this many seconds.
inline constexpr int64_t kH264KeyIntervalSeconds = 120;

// An encoder for pictures of width x height (each made even by lowering an
// odd value), at fps frames per second (1 when not positive) and quality
// 10..95 (bounded). Fails with "H.264: veličina %dx%d nije podržana" outside
// 64..4096 x 64..2304, with the loader's error when openh264 is missing, and
// with the library's code when it refuses the settings; a failure leaves
// nothing open. The colour conversion runs on pool.
Result<std::unique_ptr<videoEncoder>> newH264Encoder(int64_t width, int64_t height, int64_t fps,
                                                     int64_t quality,
                                                     WorkerPool& pool = sharedPool());

// The quantiser for a quality, bounded to 10..95: from 43 at 10 (small and
// blocky) to 17 at 95 (nearly lossless for screen content).
int h264Quantiser(int64_t quality);

// True when the Annex B bytes hold a NAL unit of the type (5: IDR slice,
// 7: sequence parameter set). Four-byte start codes are found through their
// last three bytes.
bool hasNAL(std::string_view bytes, int type);

}  // namespace zevrin
