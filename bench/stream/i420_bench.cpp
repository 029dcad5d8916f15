// RGBA to I420 of a 1920 x 1080 frame on the worker pool, against a plain
// memcpy of the same picture on one thread. Measured back to back (the
// pool's workers spin between conversions) and one conversion every 33 ms
// as a streamer at 30 fps does (the workers sleep and must be woken).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "desktop.h"
#include "stream/i420.h"

using namespace zevrin;
using clk = std::chrono::steady_clock;

namespace {

// The fastest of 7 rounds of about 0.3 s, in seconds per call; with a gap,
// each call is timed alone and followed by that pause.
template <class F>
double seconds(F fn, std::chrono::milliseconds gap = {}) {
  double best = 1e9;
  for (int round = 0; round < 7; round++) {
    int n = 0;
    double busy = 0;
    const auto start = clk::now();
    do {
      const auto t0 = clk::now();
      fn();
      busy += std::chrono::duration<double>(clk::now() - t0).count();
      n++;
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    } while (clk::now() - start < std::chrono::milliseconds(300));
    best = std::min(best, busy / n);
  }
  return best;
}

}  // namespace

int main() {
  const Image img = bench::desktopPicture(1920, 1080);
  std::vector<uint8_t> copy(img.pix.size());
  I420Picture out(img.W, img.H);
  WorkerPool& pool = sharedPool();
  WorkerPool one(1);

  const double mem = seconds([&] {
    std::memcpy(copy.data(), img.pix.data(), img.pix.size());
    benchmark::DoNotOptimize(copy.data());
  });
  const double single = seconds([&] {
    rgbaToI420(out, img, one);
    benchmark::DoNotOptimize(out.data.data());
  });
  const double pooled = seconds([&] {
    rgbaToI420(out, img, pool);
    benchmark::DoNotOptimize(out.data.data());
  });
  const double paced = seconds(
      [&] {
        rgbaToI420(out, img, pool);
        benchmark::DoNotOptimize(out.data.data());
      },
      std::chrono::milliseconds(33));

  std::printf("pool workers: %zu\n", pool.size());
  std::printf("memcpy of the RGBA picture (%zu bytes): %.3f ms\n", img.pix.size(), mem * 1e3);
  std::printf("conversion, one thread:              %.3f ms (ratio %.2f)\n", single * 1e3,
              single / mem);
  std::printf("conversion, pool, back to back:      %.3f ms (ratio %.2f)\n", pooled * 1e3,
              pooled / mem);
  std::printf("conversion, pool, every 33 ms:       %.3f ms (ratio %.2f)\n", paced * 1e3,
              paced / mem);
  std::printf("ratio conversion / memcpy: %.2f\n", paced / mem);
  return 0;
}
