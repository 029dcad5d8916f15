// Screen streaming of a desktop-like moving picture, 1920 x 1080 at 30 fps
// (a window with text dragged across the screen, 16 pixels a frame): CPU
// time per frame of the whole H.264 path (RGBA to I420 on the worker pool,
// then openh264) against the JPEG tile path (change detection, tile JPEGs on
// the pool, packing) for the same frames, and the bytes per second of each.
// Both run at the frame rate, as a streamer does, so that the pool's workers
// sleep between frames; CPU time is the process's, so it counts every
// thread. The JPEG path is the baseline; each repetition measures both.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "desktop.h"
#include "stream/h264_encoder.h"
#include "stream/tiles.h"

using namespace zevrin;
using clk = std::chrono::steady_clock;

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30, kQuality = 70, kFrames = 90, kRepetitions = 5;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Frame f: the desktop with a 480 x 320 piece of its text window moved to a
// place 16 pixels further right than in frame f - 1.
void frameAt(Image& img, const Image& desk, int f) {
  std::memcpy(img.pix.data(), desk.pix.data(), img.pix.size());
  const int x0 = 100 + (f * 16) % 1200, y0 = 380;
  for (int y = 0; y < 320; y++) std::memcpy(img.at(x0, y0 + y), desk.at(80, 60 + y), 4 * 480);
}

struct Measured {
  double cpuMs, wallMs;  // per frame
  double bytesPerSecond;
};

// Runs step(frame, first) on every frame at the frame rate.
template <class F>
Measured measure(const Image& desk, F step) {
  Image img(kW, kH);
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / kFps);
  double cpu = 0, wall = 0;
  size_t bytes = 0;
  auto next = clk::now();
  for (int f = 0; f < kFrames; f++) {
    frameAt(img, desk, f);
    const double c0 = cpuSeconds();
    const auto w0 = clk::now();
    bytes += step(img, f == 0);
    wall += std::chrono::duration<double>(clk::now() - w0).count();
    cpu += cpuSeconds() - c0;
    next += interval;
    std::this_thread::sleep_until(next);
  }
  return {1e3 * cpu / kFrames, 1e3 * wall / kFrames, static_cast<double>(bytes) * kFps / kFrames};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const Image desk = bench::desktopPicture(kW, kH);
  sharedPool();  // the workers exist before measuring
  std::vector<double> h264Cpu, jpegCpu, h264Wall, jpegWall, h264Rate, jpegRate, ratios;
  for (int r = 0; r < kRepetitions; r++) {
    auto enc = newH264Encoder(kW, kH, kFps, kQuality);
    if (!enc.ok()) {
      std::printf("no H.264 encoder: %s\n", enc.error().text().c_str());
      return 1;
    }
    const Measured h = measure(desk, [&](const Image& img, bool first) -> size_t {
      auto out = (*enc)->Encode(img, first);
      if (!out.ok()) return 0;
      size_t n = 0;
      for (const auto& m : splitH264(out->bytes, out->key)) n += m.size();
      return n;
    });
    (*enc)->Close();

    tilePlanner planner(kW, kH);
    Image prev(kW, kH);
    const Measured j = measure(desk, [&](const Image& img, bool first) -> size_t {
      auto jobs = planner.plan(prev, img, first, kQuality, kFps);
      size_t n = 0;
      if (!jobs.empty())
        for (const auto& m : packTiles(encodeTiles(img, jobs))) n += m.size();
      std::memcpy(prev.pix.data(), img.pix.data(), img.pix.size());  // the streamer swaps
      return n;
    });
    h264Cpu.push_back(h.cpuMs);
    jpegCpu.push_back(j.cpuMs);
    h264Wall.push_back(h.wallMs);
    jpegWall.push_back(j.wallMs);
    h264Rate.push_back(h.bytesPerSecond);
    jpegRate.push_back(j.bytesPerSecond);
    ratios.push_back(h.cpuMs / j.cpuMs);
    std::printf(
        "  repetition %d: H.264 %.2f ms CPU/frame, %.0f kB/s; JPEG %.2f ms CPU/frame, "
        "%.0f kB/s; ratio %.2f\n",
        r + 1, h.cpuMs, h.bytesPerSecond / 1024, j.cpuMs, j.bytesPerSecond / 1024, ratios.back());
  }
  std::printf(
      "pool workers: %zu; %d frames of %dx%d at %d fps, quality %d, %d repetitions "
      "(medians)\n",
      sharedPool().size(), kFrames, kW, kH, kFps, kQuality, kRepetitions);
  std::printf("H.264 path: %.2f ms CPU per frame (%.2f ms wall), %.0f kB/s\n", median(h264Cpu),
              median(h264Wall), median(h264Rate) / 1024);
  std::printf("JPEG tiles: %.2f ms CPU per frame (%.2f ms wall), %.0f kB/s\n", median(jpegCpu),
              median(jpegWall), median(jpegRate) / 1024);
  std::printf("ratio bytes per second H.264 / JPEG: %.3f\n", median(h264Rate) / median(jpegRate));
  std::printf("ratio CPU per frame H.264 / JPEG: %.2f\n", median(ratios));
  return 0;
}
