#include "stream/i420.h"

#include <algorithm>

namespace zevrin {

namespace {

// Luma of one pixel; (47, 157, 16) / 256 are the BT.709 weights scaled to
// 219 / 255, 4224 = (16 << 8) plus one half for rounding.
inline uint8_t luma(const uint8_t* p) {
  return static_cast<uint8_t>((47 * p[0] + 157 * p[1] + 16 * p[2] + 4224) >> 8);
}

// U and V of a block from the sums of its four pixels' channels; 131584 =
// (128 << 10) plus one half for rounding. The results stay within 16..240.
inline uint8_t chromaU(int r4, int g4, int b4) {
  return static_cast<uint8_t>((112 * b4 - 26 * r4 - 86 * g4 + 131584) >> 10);
}
inline uint8_t chromaV(int r4, int g4, int b4) {
  return static_cast<uint8_t>((112 * r4 - 102 * g4 - 10 * b4 + 131584) >> 10);
}

// Bands of at least 16 chroma rows, at most one per worker and at most 8:
// more would only add hand-over costs to a job that takes a millisecond.
size_t bandCount(int h, size_t workers) {
  const size_t most = std::min<size_t>(8, workers);
  return std::clamp<size_t>(static_cast<size_t>(h / 32), 1, std::max<size_t>(most, 1));
}

// Pairs of columns of one chroma row: luma rows a and b (b is a when the
// chroma row has only one luma row; its Y then goes nowhere). The rows do
// not overlap, which restrict tells the compiler, so that it vectorises the
// loop without checking that at run time.
template <bool second>
void convertPairs(const uint8_t* __restrict a, const uint8_t* __restrict b, uint8_t* __restrict ya,
                  uint8_t* __restrict yb, uint8_t* __restrict u, uint8_t* __restrict v, int pairs) {
  for (int i = 0; i < pairs; i++) {
    const uint8_t* p = a + 8 * i;
    const uint8_t* q = b + 8 * i;
    ya[2 * i] = luma(p);
    ya[2 * i + 1] = luma(p + 4);
    if constexpr (second) {
      yb[2 * i] = luma(q);
      yb[2 * i + 1] = luma(q + 4);
    }
    const int r4 = p[0] + p[4] + q[0] + q[4];
    const int g4 = p[1] + p[5] + q[1] + q[5];
    const int b4 = p[2] + p[6] + q[2] + q[6];
    u[i] = chromaU(r4, g4, b4);
    v[i] = chromaV(r4, g4, b4);
  }
}

// Chroma row j from luma rows 2j and 2j + 1; without the second (the last
// row of an odd height) the first counts twice.
template <bool second>
void convertRow(I420Picture& out, const Image& src, int j) {
  const int w = out.W, cw = out.chromaW();
  const uint8_t* a = src.row(2 * j);
  const uint8_t* b = second ? src.row(2 * j + 1) : a;
  uint8_t* ya = out.y() + static_cast<size_t>(2 * j) * static_cast<size_t>(w);
  uint8_t* yb = second ? ya + w : nullptr;
  uint8_t* u = out.u() + static_cast<size_t>(j) * static_cast<size_t>(cw);
  uint8_t* v = out.v() + static_cast<size_t>(j) * static_cast<size_t>(cw);
  const int pairs = w / 2;
  convertPairs<second>(a, b, ya, yb, u, v, pairs);
  if (w % 2 != 0) {  // the last column: its pixels count twice
    const uint8_t* p = a + 4 * (w - 1);
    const uint8_t* q = b + 4 * (w - 1);
    ya[w - 1] = luma(p);
    if constexpr (second) yb[w - 1] = luma(q);
    const int r4 = 2 * (p[0] + q[0]), g4 = 2 * (p[1] + q[1]), b4 = 2 * (p[2] + q[2]);
    u[pairs] = chromaU(r4, g4, b4);
    v[pairs] = chromaV(r4, g4, b4);
  }
}

}  // namespace

void I420Picture::resize(int w, int h) {
  W = w;
  H = h;
  data.assign(lumaBytes() + 2 * chromaBytes(), 0);
}

void rgbaToI420(I420Picture& out, const Image& src, WorkerPool& pool) {
  if (out.W <= 0 || out.H <= 0) return;
  const int rows = out.chromaH();
  const size_t n = bandCount(out.H, pool.size());
  pool.run(n, [&](size_t band) {
    const int from = static_cast<int>(static_cast<size_t>(rows) * band / n);
    const int to = static_cast<int>(static_cast<size_t>(rows) * (band + 1) / n);
    for (int j = from; j < to; j++) {
      if (2 * j + 1 < out.H)
        convertRow<true>(out, src, j);
      else
        convertRow<false>(out, src, j);
    }
  });
}

}  // namespace zevrin
