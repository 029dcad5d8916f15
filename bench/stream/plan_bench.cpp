// Planning an unchanged 1920 x 1080 frame against a memcmp of the two
// frames. Goal: at most 1.2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "desktop.h"
#include "stream/tiles.h"

using namespace zevrin;
using Clk = std::chrono::steady_clock;

// Gives the lowest mean time per call, in seconds, of seven rounds lasting at least 0.3 s each, so
// a round slowed by other load doesn't count.
template <class F>
double seconds(F fn) {
  double best = 1e9;
  for (int round = 0; round < 7; round++) {
    int n = 0;
    auto t0 = Clk::now();
    double s = 0;
    do {
      fn();
      n++;
      s = std::chrono::duration<double>(Clk::now() - t0).count();
    } while (s < 0.3);
    best = std::min(best, s / n);
  }
  return best;
}

int main() {
  Image a = bench::desktopPicture(1920, 1080);
  Image b = bench::desktopPicture(1920, 1080);  // same picture, other memory
  tilePlanner planner(a.W, a.H);

  double cmp = seconds([&] {
    // Equal pictures keep memcmp from stopping early: it has to go through the whole buffer.
    int r = std::memcmp(a.pix.data(), b.pix.data(), a.pix.size());
    benchmark::DoNotOptimize(r);
  });
  size_t jobs = 0;
  double plan = seconds([&] {
    auto j = planner.plan(a, b, false, 70, 15);
    // Holds the last call's count, printed below to show whether the equal frames produced jobs.
    jobs = j.size();
    benchmark::DoNotOptimize(j.data());
  });
  std::printf("memcmp of two frames: %.1f us\n", cmp * 1e6);
  std::printf("plan of an unchanged frame: %.1f us (%zu jobs)\n", plan * 1e6, jobs);
  // The units cancel: 600 us against 500 us gives 1.200, just within the goal.
  std::printf("ratio plan / memcmp: %.3f (goal <= 1.2)\n", plan / cmp);
  return 0;
}
