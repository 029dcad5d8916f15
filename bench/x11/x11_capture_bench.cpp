// Capture of a 1920 x 1080 X screen: the shared-memory path against
// XGetImage, and what an unchanged frame costs on the shared-memory path.
// Each changed frame first draws a small rectangle (the same for both paths);
// the drawing alone is measured too.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "core/log.h"
#include "platform/x11/x11_capture.h"
#include "x11/xvfb.h"

namespace {

using zevrin::Display;
using zevrin::Image;

zevrin::testing::Xvfb* server;
::Display* painter;
Window win;
unsigned long colour = 0;

Display screen() {
  Display d;
  d.W = 1920;
  d.H = 1080;
  d.Primary = true;
  d.Name = "screen";
  return d;
}

void touch() {
  colour = (colour + 0x010203) & 0xFFFFFF;
  zevrin::testing::fillRect(painter, win, 500, 500, 16, 16, colour);
}

void BM_DrawOnly(benchmark::State& state) {
  for (auto _ : state) touch();
}

void changedFrames(benchmark::State& state, bool plain) {
  zevrin::x11::X11Capturer cap(server->name(), plain);
  Display d = screen();
  Image img(1920, 1080);
  if (!cap.Capture(d, img, false).ok()) state.SkipWithError("first capture failed");
  for (auto _ : state) {
    touch();
    zevrin::Error e = cap.Capture(d, img, false);
    // The damage report may trail the drawing by a moment.
    while (e.is(zevrin::errUnchanged())) e = cap.Capture(d, img, false);
    if (!e.ok()) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
  state.SetLabel(cap.Method());
}

void BM_FastChanged(benchmark::State& state) {
  changedFrames(state, false);
}
void BM_PlainChanged(benchmark::State& state) {
  changedFrames(state, true);
}

void BM_FastUnchanged(benchmark::State& state) {
  zevrin::x11::X11Capturer cap(server->name(), false);
  Display d = screen();
  Image img(1920, 1080);
  cap.Capture(d, img, false).ignore();  // the first frame, to compare the next ones with
  for (auto _ : state) {
    zevrin::Error e = cap.Capture(d, img, false);
    if (!e.is(zevrin::errUnchanged())) {
      state.SkipWithError("expected an unchanged frame");
      break;
    }
  }
}

BENCHMARK(BM_DrawOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FastChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FastUnchanged)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration for the ratios at the end.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred && r.iterations > 0)
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zevrin::logging::setOutput(std::make_shared<zevrin::logRing>());  // one line per capturer
  server = new zevrin::testing::Xvfb;
  if (!server->start(1920, 1080)) {
    fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  painter = XOpenDisplay(server->name().c_str());
  win = zevrin::testing::coverScreen(painter);
  zevrin::testing::drawPattern(painter, win, 1920, 1080);

  Collector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto t = rep.times;
  if (t.count("BM_FastChanged") && t.count("BM_PlainChanged") && t.count("BM_DrawOnly")) {
    double draw = t["BM_DrawOnly"];
    printf("\nchanged frame, XGetImage / XShm:            %.2fx (with drawing)\n",
           t["BM_PlainChanged"] / t["BM_FastChanged"]);
    printf("changed frame, XGetImage / XShm:            %.2fx (drawing subtracted)\n",
           (t["BM_PlainChanged"] - draw) / (t["BM_FastChanged"] - draw));
    if (t.count("BM_FastUnchanged"))
      printf("XShm changed frame / XShm unchanged frame:  %.0fx\n",
             (t["BM_FastChanged"] - draw) / t["BM_FastUnchanged"]);
  }
  XCloseDisplay(painter);
  delete server;
  benchmark::Shutdown();
  return 0;
}
