#include "stream/i420.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>

namespace zevrin {
namespace {

// BT.709 in limited range, in floating point from the definition:
// E = Kr R + Kg G + Kb B with R, G, B in 0..1; Y = 16 + 219 E,
// U = 128 + 224 (B - E) / (2 (1 - Kb)), V = 128 + 224 (R - E) / (2 (1 - Kr)).
constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;

struct Yuv {
  double y, u, v;
};

Yuv reference(double r, double g, double b) {
  r /= 255;
  g /= 255;
  b /= 255;
  const double e = kr * r + kg * g + kb * b;
  return {16 + 219 * e, 128 + 224 * (b - e) / (2 * (1 - kb)), 128 + 224 * (r - e) / (2 * (1 - kr))};
}

// A picture of w x h with pad spare bytes at the end of every row: random
// pixels with the corners of the colour cube first, garbage in the padding.
Image picture(int w, int h, int pad, uint32_t seed) {
  Image img;
  img.W = w;
  img.H = h;
  img.stride = 4 * w + pad;
  img.pix.resize(static_cast<size_t>(img.stride) * static_cast<size_t>(h));
  std::mt19937 rnd(seed);
  for (auto& b : img.pix) b = static_cast<uint8_t>(rnd());
  for (int i = 0; i < 8 && i < w * h; i++) {
    uint8_t* p = img.at(i % w, i / w);
    p[0] = i & 1 ? 255 : 0;
    p[1] = i & 2 ? 255 : 0;
    p[2] = i & 4 ? 255 : 0;
  }
  return img;
}

struct ConversionCase {
  int srcW, srcH, pad;  // the picture
  int w, h;             // the converted part
};

void PrintTo(const ConversionCase& c, std::ostream* os) {
  *os << c.w << "x" << c.h << " of " << c.srcW << "x" << c.srcH << " with " << c.pad
      << " spare bytes per row";
}

class RgbaToI420Test : public ::testing::TestWithParam<ConversionCase> {};

// Every Y, U and V within one step of the exact value. A block of the last
// column or row of an odd size has only the pixels that exist.
TEST_P(RgbaToI420Test, MatchesTheReferenceWithinOneStep) {
  const ConversionCase c = GetParam();
  const Image src = picture(c.srcW, c.srcH, c.pad, static_cast<uint32_t>(c.srcW * 7919 + c.srcH));
  I420Picture out(c.w, c.h);
  WorkerPool pool(4);  // several bands even on a small machine
  rgbaToI420(out, src, pool);

  int bad = 0;
  std::string first;
  auto check = [&](double want, uint8_t got, const char* what, int x, int y) {
    if (std::abs(want - got) <= 1.0) return;
    if (bad++ == 0)
      first = std::string(what) + " at " + std::to_string(x) + "," + std::to_string(y) + ": " +
              std::to_string(got) + " for " + std::to_string(want);
  };
  for (int y = 0; y < c.h; y++)
    for (int x = 0; x < c.w; x++) {
      const uint8_t* p = src.at(x, y);
      check(reference(p[0], p[1], p[2]).y, out.y()[static_cast<size_t>(y) * c.w + x], "Y", x, y);
    }
  for (int j = 0; j < out.chromaH(); j++)
    for (int i = 0; i < out.chromaW(); i++) {
      double r = 0, g = 0, b = 0;
      int n = 0;
      for (int y = 2 * j; y < std::min(2 * j + 2, c.h); y++)
        for (int x = 2 * i; x < std::min(2 * i + 2, c.w); x++, n++) {
          const uint8_t* p = src.at(x, y);
          r += p[0];
          g += p[1];
          b += p[2];
        }
      const Yuv want = reference(r / n, g / n, b / n);
      const size_t at = static_cast<size_t>(j) * out.chromaW() + i;
      check(want.u, out.u()[at], "U", i, j);
      check(want.v, out.v()[at], "V", i, j);
    }
  EXPECT_EQ(bad, 0) << "first: " << first;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RgbaToI420Test,
    ::testing::Values(ConversionCase{1, 1, 0, 1, 1},      // one pixel
                      ConversionCase{1, 9, 4, 1, 9},      // one column, padded rows
                      ConversionCase{9, 1, 0, 9, 1},      // one row
                      ConversionCase{2, 2, 0, 2, 2},      // one block
                      ConversionCase{3, 5, 12, 3, 5},     // odd both ways
                      ConversionCase{33, 17, 0, 33, 17},  // odd, several rows
                      ConversionCase{64, 64, 8, 64, 64},  // padded rows
                      ConversionCase{101, 70, 4, 101, 70},
                      ConversionCase{1365, 767, 0, 1364, 766},   // the top-left part only
                      ConversionCase{320, 600, 36, 320, 600}));  // as many bands as workers

}  // namespace
}  // namespace zevrin
