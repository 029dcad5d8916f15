// Typing 10000 characters through the X11 platform into a private Xvfb,
// against the baseline of one letter typed over and over: ordinary text
// (letters of both cases, some the US layout lacks, digits, punctuation),
// and text of which every character differs and none is on the layout, so
// that each needs a spare key code given its keysym (at most 19 such codes
// per 20 ms on Xvfb).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/utf8.h"
#include "platform/x11/x11_platform.h"
#include "x11/xvfb.h"

namespace {

constexpr size_t kChars = 10000;
zevrin::testing::Xvfb* server;
std::shared_ptr<zevrin::platform> platform;

std::string repeated() {
  return std::string(kChars, 'x');
}

std::string prose() {
  const std::string para =
      "Poštovani, u prilogu šaljem ponudu br. 2024-117 (rok: 15 dana). "
      "Cijena je 1.250,00 EUR + PDV; plaćanje na IBAN HR12 3456 7890 1234 5678 9. "
      "Za pitanja: podrska@example.com, tel. +385 1 234 5678! [OK?] {x=y*2} ";
  std::string out;
  while (zevrin::utf8::toU32(out).size() < kChars) out += para;
  std::string cut;
  for (char32_t c : zevrin::utf8::toU32(out).substr(0, kChars)) zevrin::utf8::append(cut, int(c));
  return cut;
}

std::string distinct() {
  std::string out;
  for (size_t i = 0; i < kChars; ++i) zevrin::utf8::append(out, int(0x4E00 + i));  // CJK ideographs
  return out;
}

void typeText(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    zevrin::Error e = platform->Text(text);
    if (!e.ok()) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kChars));
}

void BM_Repeated(benchmark::State& state) {
  typeText(state, repeated());
}
void BM_Prose(benchmark::State& state) {
  typeText(state, prose());
}
void BM_Distinct(benchmark::State& state) {
  typeText(state, distinct());
}

BENCHMARK(BM_Repeated)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Prose)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Distinct)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
  zevrin::logging::setOutput(std::make_shared<zevrin::logRing>());
  server = new zevrin::testing::Xvfb;
  if (!server->start(1280, 720)) {
    fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  zevrin::X11Options o;
  o.display = server->name();
  platform = zevrin::newX11Platform(o);
  if (!platform->Init().ok()) return 1;

  Collector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto t = rep.times;
  if (t.count("BM_Repeated")) {
    double base = t["BM_Repeated"];
    for (const char* name : {"BM_Prose", "BM_Distinct"})
      if (t.count(name))
        printf("%-12s / one repeated character: %.1fx (%.0f characters per second)\n", name + 3,
               t[name] / base, double(kChars) / (t[name] / 1000.0));
  }
  platform.reset();
  delete server;
  benchmark::Shutdown();
  return 0;
}
