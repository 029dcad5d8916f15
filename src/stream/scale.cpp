/*
 * Picks the size a display is streamed at, shrinks pictures to it by averaging boxes of source
 * pixels, and maps points of the shrunken picture back to the display. Both directions divide a
 * side proportionally in integers, so a mapped point falls in the box its pixel was averaged from.
 * The averaging splits the output rows among the pool's threads, which share only the column
 * bounds and the two pictures.
 */
#include "stream/scale.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zevrin {

std::pair<int64_t, int64_t> outputSize(int64_t w, int64_t h, int64_t maxW, int64_t maxH) {
  if (maxW > 0 && maxH > 0 && w > 0 && h > 0 && (w > maxW || h > maxH)) {
    double s = std::min(static_cast<double>(maxW) / static_cast<double>(w),
                        static_cast<double>(maxH) / static_cast<double>(h));
    s = std::max(s, 0.25);
    // Here the full size goes out although it exceeds the limit: 1920x1080 for 1800x1000 gives s =
    // 0.926, so nothing is reduced.
    if (s > 0.9) return {w, h};
    int64_t ow = static_cast<int64_t>(std::floor(static_cast<double>(w) * s + 0.5));
    int64_t oh = static_cast<int64_t>(std::floor(static_cast<double>(h) * s + 0.5));
    return {std::max<int64_t>(ow, 1), std::max<int64_t>(oh, 1)};
  }
  return {w, h};
}

int64_t pictureToDisplay(int64_t v, int64_t fullSide, int64_t outSide) {
  // The technician's coordinates are outside input: a point beyond the
  // picture is its nearest edge pixel, and the product is taken in 128 bits,
  // so that no side or coordinate can overflow it.
  const __int128 p = std::clamp<int64_t>(v, 0, outSide - 1);
  // The half-pixel centre is kept in integers by doubling: v = 10 with sides 1920 and 960 gives
  // 1920 * 21 / 1920 = 21.
  return static_cast<int64_t>(__int128{fullSide} * (2 * p + 1) / (2 * __int128{outSide}));
}

void downscale(Image& out, const Image& src, WorkerPool& pool) {
  const int64_t ow = out.W, oh = out.H, sw = src.W, sh = src.H;
  if (ow <= 0 || oh <= 0 || sw <= 0 || sh <= 0) return;
  std::vector<int64_t> c(static_cast<size_t>(ow) + 1);
  // Box x spans source columns c[x] to c[x + 1] - 1; 5 columns onto 2 give bounds 0, 2, 5, so
  // widths 2 and 3 with no gap.
  for (int64_t i = 0; i <= ow; i++) c[static_cast<size_t>(i)] = i * sw / ow;
  const size_t n = std::min<size_t>(pool.size(), static_cast<size_t>(oh));
  pool.run(n, [&](size_t k) {
    std::vector<uint32_t> sum(3 * static_cast<size_t>(ow));
    // Piece k takes rows k, k + n, k + 2n and so on, so no two pieces write the same row.
    for (int64_t y = static_cast<int64_t>(k); y < oh; y += static_cast<int64_t>(n)) {
      int64_t r0 = y * sh / oh, r1 = (y + 1) * sh / oh;
      if (r1 <= r0) r1 = r0 + 1;
      r1 = std::min(r1, sh);
      std::fill(sum.begin(), sum.end(), 0);
      // Column sums of the row's boxes, row after row of the source.
      for (int64_t sy = r0; sy < r1; sy++) {
        const uint8_t* p = src.row(static_cast<int>(sy));
        for (int64_t x = 0; x < ow; x++) {
          int64_t c0 = c[static_cast<size_t>(x)], c1 = c[static_cast<size_t>(x) + 1];
          if (c1 <= c0) c1 = std::min(c0 + 1, sw);
          uint32_t r = 0, g = 0, b = 0;
          for (const uint8_t* q = p + 4 * c0; q < p + 4 * c1; q += 4) {
            r += q[0];
            g += q[1];
            b += q[2];
          }
          uint32_t* s = &sum[3 * static_cast<size_t>(x)];
          s[0] += r;
          s[1] += g;
          s[2] += b;
        }
      }
      uint8_t* d = out.row(static_cast<int>(y));
      for (int64_t x = 0; x < ow; x++) {
        int64_t c0 = c[static_cast<size_t>(x)], c1 = c[static_cast<size_t>(x) + 1];
        // Must match the bounds used for summing, or count would not fit the sums.
        if (c1 <= c0) c1 = std::min(c0 + 1, sw);
        const uint32_t count = static_cast<uint32_t>((r1 - r0) * (c1 - c0));
        const uint32_t* s = &sum[3 * static_cast<size_t>(x)];
        d[4 * x] = static_cast<uint8_t>(s[0] / count);
        d[4 * x + 1] = static_cast<uint8_t>(s[1] / count);
        d[4 * x + 2] = static_cast<uint8_t>(s[2] / count);
        d[4 * x + 3] = 255;
      }
    }
  });
}

}  // namespace zevrin
