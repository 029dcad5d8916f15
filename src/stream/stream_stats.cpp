/*
 * Adds each event of a streamer run to the run's totals, to the current window, or to both. The
 * window is logged and cleared periodically in a verbose run, while the totals are kept for the
 * summary at the end. Nothing here locks, so calls must not overlap.
 */
#include "stream/stream_stats.h"

#include "core/log.h"

namespace zevrin {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// Milliseconds per event: 0 for no events.
double ms(Clock::duration d, int64_t n) {
  if (n == 0) return 0;
  return static_cast<double>(duration_cast<microseconds>(d).count()) / static_cast<double>(n) /
         1000.0;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

void sessionStats::log(Clock::time_point now, const std::string& method) const {
  auto len = now - start;
  // Also keeps the percentage below from dividing by zero captures.
  if (len < std::chrono::seconds(1) || captures == 0) return;
  std::string prefix;
  if (!method.empty()) prefix += method + ", ";
  if (!codec.empty()) prefix += codec + ", ";
  double s = seconds(len);
  // Encoding time is divided by the frames counted, not by the pictures encoded. The unchanged
  // share is cut to a whole percent: 2 of 3 captures print as 66.
  logf(
      "Slika (%ssesija %.0f s): snimanje %.1f ms (%lld%% bez promjene), kodiranje %.1f "
      "ms/osvježenje, %.1f osvježenja/s, %.0f kB/s",
      prefix.c_str(), s, ms(captureTime, captures),
      static_cast<long long>(unchanged * 100 / captures), ms(encodeTime, frames),
      static_cast<double>(frames) / s, static_cast<double>(bytes) / s / 1024);
}

StreamStats::StreamStats(Clock::time_point start, bool verbose) : verbose_(verbose) {
  run_.start = start;
  win_.start = start;
}

void StreamStats::countCapture(Clock::duration took) {
  run_.captureTime += took;
  win_.captureTime += took;
  run_.captures++;
  win_.captures++;
}

void StreamStats::countUnchanged() {
  run_.unchanged++;
}

void StreamStats::countEncode(Clock::duration took) {
  run_.encodeTime += took;
  win_.encodeTime += took;
}

void StreamStats::countFrame(int64_t bytes) {
  run_.bytes += bytes;
  win_.bytes += bytes;
  run_.frames++;
  win_.frames++;
}

void StreamStats::countSkipped() {
  win_.skipped++;
}

void StreamStats::logWindow(Clock::time_point now) {
  // Without verbose the window is never cleared and simply keeps adding up.
  if (!verbose_ || now - win_.start < kVerboseInterval) return;
  // Rates use the real length, which may exceed the interval: 240 frames in 12 s give 20.0 per
  // second.
  double s = seconds(now - win_.start);
  logf(
      "Slika: %.1f osvježenja/s, %.0f kB/s, snimanje %.1f ms, kodiranje %.1f ms/osvježenje, "
      "preskočeno (spora veza) %lld",
      static_cast<double>(win_.frames) / s, static_cast<double>(win_.bytes) / s / 1024,
      ms(win_.captureTime, win_.captures), ms(win_.encodeTime, win_.frames),
      static_cast<long long>(win_.skipped));
  win_ = Window{};
  // The next window starts at the same instant, so no time falls between two windows.
  win_.start = now;
}

void StreamStats::logRun(Clock::time_point now, const std::string& method,
                         const std::string& codec) {
  run_.codec = codec;
  run_.log(now, method);
}

}  // namespace zevrin
