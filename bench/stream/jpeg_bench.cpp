// A full 1920 x 1080 frame to JPEG tiles at quality 70 on all cores, against
// cores x the throughput of one TurboJPEG call that encodes the whole frame
// on one core, and against a control of as many threads as cores, each
// encoding whole frames (goal: tiles at least 0.85 of the control).
//
// The machine may be shared and noisy, so the comparison is repeated: each
// repetition measures the one-core call, the tiles and a control right after
// one another, and the ratio is taken within the repetition; the summary
// gives minimum, median and maximum over the repetitions of this run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "desktop.h"
#include "stream/jpeg.h"
#include "stream/tiles.h"

using namespace zevrin;
using Clk = std::chrono::steady_clock;

namespace {

constexpr int kRepetitions = 9;

// Frames per second of fn over about s seconds.
template <class F>
double rate(F fn, double s) {
  int n = 0;
  auto t0 = Clk::now();
  double el = 0;
  do {
    fn();
    n++;
    el = std::chrono::duration<double>(Clk::now() - t0).count();
  } while (el < s);
  return n / el;
}

struct Spread {
  double min, median, max;
};

Spread summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main() {
  Image img = bench::desktopPicture(1920, 1080);
  // The processors the benchmark may use: the same as the machine's unless
  // the process is restricted (taskset), where the machine's count would
  // promise cores that the process cannot have.
  const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
  const unsigned cores = static_cast<unsigned>(usableProcessors());
  WorkerPool& pool = sharedPool();

  JpegEncoder whole;
  size_t wholeBytes = 0;
  auto one = [&] {
    auto out = whole.encode(img, 0, 0, img.W, img.H, 70);
    wholeBytes = out->size();
    benchmark::DoNotOptimize(out->data());
  };

  tilePlanner planner(img.W, img.H);
  auto jobs = planner.plan(img, img, true, 70, 15);
  size_t tileBytes = 0;
  auto tiled = [&] {
    auto tiles = encodeTiles(img, jobs, pool);
    tileBytes = 0;
    for (const auto& t : tiles) tileBytes += t.data.size();
    benchmark::DoNotOptimize(tiles.data());
  };

  // Control: as many threads as cores, each encoding whole frames on its
  // own, shows how far this machine scales at all right now. With byJobs,
  // each thread encodes the frame's jobs one after the other instead: the
  // same JPEGs as the tiles, without the sharing of one frame among threads,
  // which separates the cost of many small JPEGs from that of the sharing.
  auto control = [&](double s, bool byJobs) {
    std::atomic<int> frames{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < cores; i++)
      threads.emplace_back([&] {
        JpegEncoder enc;
        while (!stop) {
          if (byJobs) {
            for (const job& j : jobs)
              benchmark::DoNotOptimize(
                  enc.encode(img, j.r.x0, j.r.y0, j.r.x1, j.r.y1, j.q)->data());
          } else {
            benchmark::DoNotOptimize(enc.encode(img, 0, 0, img.W, img.H, 70)->data());
          }
          frames++;
        }
      });
    auto c0 = Clk::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
    stop = true;
    for (auto& t : threads) t.join();
    return frames / std::chrono::duration<double>(Clk::now() - c0).count();
  };

  rate(one, 0.2);  // warm-up
  rate(tiled, 0.2);
  std::vector<double> singles, tileds, ratios, scalings, shares, jobShares, jobCosts;
  for (int r = 0; r < kRepetitions; r++) {
    double s = rate(one, 0.3);
    double t = rate(tiled, 0.3);
    double c = control(0.3, false);
    double cj = control(0.3, true);
    singles.push_back(s);
    tileds.push_back(t);
    ratios.push_back(t / (cores * s));
    scalings.push_back(c / (cores * s));
    shares.push_back(t / c);
    jobShares.push_back(t / cj);
    jobCosts.push_back(cj / c);
    std::printf(
        "  repetition %d: one call %.1f/s, tiles %.1f/s, ratio %.3f, control scaling %.3f, "
        "tiles / control %.3f\n",
        r + 1, s, t, ratios.back(), scalings.back(), shares.back());
  }

  // How long the pool's workers take to start after a pause like the one
  // between two frames: the part of the gap that is waking sleeping threads.
  // Each piece holds its thread until every thread has a piece (at most
  // 5 ms), so that every piece starts on a thread of its own; a processor
  // that is busy with other programs delays a thread too.
  std::vector<double> lastStart;
  for (int r = 0; r < 100; r++) {
    std::vector<double> st(pool.size());
    std::atomic<size_t> started{0};
    auto t0 = Clk::now();
    pool.run(pool.size(), [&](size_t i) {
      st[i] = std::chrono::duration<double>(Clk::now() - t0).count() * 1e6;
      started++;
      while (started < pool.size() && Clk::now() - t0 < std::chrono::milliseconds(5))
        std::this_thread::yield();  // a thread still to come may need this processor
    });
    lastStart.push_back(*std::max_element(st.begin(), st.end()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::sort(lastStart.begin(), lastStart.end());

  const Spread s = summary(singles), t = summary(tileds), q = summary(ratios),
               c = summary(scalings), a = summary(shares), aj = summary(jobShares),
               cj = summary(jobCosts);
  std::printf("cores: %u (machine %u), pool workers: %zu, %d repetitions (min / median / max)\n",
              cores, machine, pool.size(), kRepetitions);
  std::printf("one call, whole frame, one core: %.1f / %.1f / %.1f frames/s (%zu bytes)\n", s.min,
              s.median, s.max, wholeBytes);
  std::printf("%zu tile jobs on all cores:       %.1f / %.1f / %.1f frames/s (%zu bytes)\n",
              jobs.size(), t.min, t.median, t.max, tileBytes);
  std::printf("control, %u threads encoding whole frames: scaling %.3f / %.3f / %.3f\n", cores,
              c.min, c.median, c.max);
  // The loss against the control, in two parts: the frame as many small
  // JPEGs (the same on every thread) and the sharing of one frame among
  // the pool's threads (balance, waking, waiting for the last piece).
  std::printf("control by jobs / control (small JPEGs): %.3f / %.3f / %.3f\n", cj.min, cj.median,
              cj.max);
  std::printf("tiles / control by jobs (sharing a frame): %.3f / %.3f / %.3f\n", aj.min, aj.median,
              aj.max);
  std::printf("tiles / control: %.3f / %.3f / %.3f (goal >= 0.85)\n", a.min, a.median, a.max);
  std::printf("pool: last worker starts %.0f us after the batch (median)\n", lastStart[50]);
  std::printf("ratio tiles / (cores x one call): %.3f / %.3f / %.3f\n", q.min, q.median, q.max);
  std::printf("ratio (median): %.3f (goal >= 0.85)\n", q.median);
  return 0;
}
