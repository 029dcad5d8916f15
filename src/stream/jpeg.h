// Baseline JPEG through TurboJPEG, straight from a picture's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "platform/image.h"

namespace zevrin {

// One compressor with its reusable output buffer. Not for concurrent use.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes the w x h RGBA pixels whose first pixel is at first, rows pitch
  // bytes apart, at quality 1..100. The bytes stay valid until the next call.
  Result<std::string_view> encode(const uint8_t* first, int w, int h, int pitch, int quality);
  // The rectangle [x0, x1) x [y0, y1) of img.
  Result<std::string_view> encode(const Image& img, int x0, int y0, int x1, int y1, int quality) {
    return encode(img.at(x0, y0), x1 - x0, y1 - y0, img.stride, quality);
  }

 private:
  void* handle_ = nullptr;
  unsigned char* buf_ = nullptr;
  size_t cap_ = 0;
};

}  // namespace zevrin
