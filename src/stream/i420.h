// RGBA pictures to planar YUV 4:2:0 (I420), the H.264 encoder's input:
// BT.709 coefficients, limited range (Y 16..235, U and V 16..240), as the
// encoded stream announces. Integer arithmetic only; the rows are converted
// in bands on the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/image.h"
#include "stream/pool.h"

namespace zevrin {

// Y plane of W x H bytes, then the U and the V plane, each of
// ceil(W / 2) x ceil(H / 2) bytes; every plane's rows are back to back.
struct I420Picture {
  int W = 0, H = 0;
  std::vector<uint8_t> data;

  I420Picture() = default;
  I420Picture(int w, int h) { resize(w, h); }
  void resize(int w, int h);
  int chromaW() const { return (W + 1) / 2; }
  int chromaH() const { return (H + 1) / 2; }
  uint8_t* y() { return data.data(); }
  uint8_t* u() { return y() + lumaBytes(); }
  uint8_t* v() { return u() + chromaBytes(); }
  const uint8_t* y() const { return data.data(); }
  const uint8_t* u() const { return y() + lumaBytes(); }
  const uint8_t* v() const { return u() + chromaBytes(); }

 private:
  size_t lumaBytes() const { return static_cast<size_t>(W) * static_cast<size_t>(H); }
  size_t chromaBytes() const {
    return static_cast<size_t>(chromaW()) * static_cast<size_t>(chromaH());
  }
};

// Fills out (already sized) from the top-left out.W x out.H pixels of src,
// which is at least that large; alpha is ignored. Every pixel gets its own Y;
// each 2 x 2 block one U and one V from the sum of its four pixels. In the
// last column or row of an odd width or height a block has only the pixels
// that exist, each counted twice (or four times in the corner).
void rgbaToI420(I420Picture& out, const Image& src, WorkerPool& pool = sharedPool());

}  // namespace zevrin
