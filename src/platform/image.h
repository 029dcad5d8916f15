// An RGBA picture: 8 bits per channel in the order R, G, B, A, rows top to
// bottom, origin (0, 0), a row stride in bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zevrin {

struct Image {
  int W = 0, H = 0;
  int stride = 0;  // bytes per row, at least 4 * W
  std::vector<uint8_t> pix;

  Image() = default;
  Image(int w, int h) { resize(w, h); }
  void resize(int w, int h) {
    W = w;
    H = h;
    stride = 4 * w;
    pix.assign(static_cast<size_t>(stride) * static_cast<size_t>(h), 0);
  }
  uint8_t* row(int y) { return pix.data() + static_cast<size_t>(y) * static_cast<size_t>(stride); }
  const uint8_t* row(int y) const {
    return pix.data() + static_cast<size_t>(y) * static_cast<size_t>(stride);
  }
  uint8_t* at(int x, int y) { return row(y) + 4 * x; }
  const uint8_t* at(int x, int y) const { return row(y) + 4 * x; }
};

}  // namespace zevrin
