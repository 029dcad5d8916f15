#include "stream/streamer.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "stream/scale.h"
#include "stream/tiles.h"
#include "stream/video.h"

namespace zevrin {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Milliseconds per event: 0 for no events.
double ms(Clock::duration d, int64_t n) {
  if (n == 0) return 0;
  return static_cast<double>(duration_cast<microseconds>(d).count()) / static_cast<double>(n) /
         1000.0;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool sameDisplay(const Display& a, const Display& b) {
  return a.Index == b.Index && a.X == b.X && a.Y == b.Y && a.W == b.W && a.H == b.H &&
         a.Primary == b.Primary && a.Name == b.Name;
}

// The totals of one run.
struct sessionStats {
  Clock::time_point start;
  int64_t captures = 0, unchanged = 0, frames = 0, bytes = 0;
  Clock::duration captureTime{}, encodeTime{};
  std::string codec;

  void log(Clock::time_point now, const std::string& method) const {
    auto len = now - start;
    if (len < std::chrono::seconds(1) || captures == 0) return;
    std::string prefix;
    if (!method.empty()) prefix += method + ", ";
    if (!codec.empty()) prefix += codec + ", ";
    double s = seconds(len);
    logf(
        "Slika (%ssesija %.0f s): snimanje %.1f ms (%lld%% bez promjene), kodiranje %.1f "
        "ms/osvježenje, %.1f osvježenja/s, %.0f kB/s",
        prefix.c_str(), s, ms(captureTime, captures),
        static_cast<long long>(unchanged * 100 / captures), ms(encodeTime, frames),
        static_cast<double>(frames) / s, static_cast<double>(bytes) / s / 1024);
  }
};

// The verbose 10-second window.
struct window {
  Clock::time_point start;
  int64_t frames = 0, bytes = 0, captures = 0, skipped = 0;
  Clock::duration captureTime{}, encodeTime{};
};

// Runs fn when the scope ends.
template <class F>
struct deferred {
  F fn;
  ~deferred() { fn(); }
};
template <class F>
deferred(F) -> deferred<F>;

}  // namespace

Display pickDisplay(const std::vector<Display>& list, int64_t chosen) {
  for (const auto& d : list)
    if (d.Index == chosen) return d;
  for (const auto& d : list)
    if (d.Primary) return d;
  if (!list.empty()) return list.front();
  return Display{};
}

streamer::streamer(int64_t quality, int64_t fps, bool verbose, Clock& clock)
    : quality(quality), fps(fps), verbose(verbose), clock(clock) {}

void streamer::stop() {
  {
    std::lock_guard<std::mutex> lk(stopMu);
    stopped = true;
  }
  stopCv.notify_all();
}

bool streamer::sleep(Clock::duration d) {
  std::unique_lock<std::mutex> lk(stopMu);
  if (stopped) return false;
  if (d <= Clock::duration::zero()) return true;
  return !stopCv.wait_for(lk, d, [this] { return stopped; });
}

bool streamer::configure(int64_t q, int64_t f, std::optional<int64_t> disp) {
  std::lock_guard<std::mutex> lk(mu);
  if (q > 0) quality = std::clamp<int64_t>(q, 10, 95);
  if (f > 0) fps = std::clamp<int64_t>(f, 1, 60);
  if (disp && *disp >= 0 && *disp != display) {
    display = *disp;
    rescan = true;
    return true;
  }
  return false;
}

void streamer::setCodecs(const std::optional<std::vector<std::string>>& codecs) {
  if (!codecs) return;
  bool h = std::find(codecs->begin(), codecs->end(), "h264") != codecs->end();
  std::lock_guard<std::mutex> lk(mu);
  if (h != h264) {
    h264 = h;
    full = true;
  }
}

void streamer::setViewport(int64_t w, int64_t h) {
  std::lock_guard<std::mutex> lk(mu);
  maxW = w < 1 ? 0 : w;
  maxH = h < 1 ? 0 : h;
}

void streamer::rescanDisplays() {
  std::lock_guard<std::mutex> lk(mu);
  rescan = true;
}

void streamer::requestFull() {
  std::lock_guard<std::mutex> lk(mu);
  full = true;
}

streamer::point streamer::toDisplay(int64_t x, int64_t y) {
  std::lock_guard<std::mutex> lk(mu);
  point p{x, y, current};
  if (outW > 0 && outH > 0 && (current.W != outW || current.H != outH)) {
    p.x = current.W * (2 * x + 1) / (2 * outW);
    p.y = current.H * (2 * y + 1) / (2 * outH);
  }
  return p;
}

int64_t streamer::displayIndex(const std::vector<Display>& list) {
  int64_t chosen;
  {
    std::lock_guard<std::mutex> lk(mu);
    chosen = display;
  }
  return pickDisplay(list, chosen).Index;
}

streamer::settings streamer::snapshot() {
  std::lock_guard<std::mutex> lk(mu);
  return settings{quality, fps, display, maxW, maxH, full, rescan, h264};
}

void streamer::run(std::shared_ptr<webrtc::DataChannel> ch) {
  // run stays on the thread that called it for its whole length.
  auto made = activePlatform().NewCapturer();
  if (!made.ok()) {
    logf("Snimanje ekrana: %s", made.error().text().c_str());
    return;
  }
  std::unique_ptr<Capturer> capturer = std::move(*made);
  std::unique_ptr<VideoEncoder> encoder;
  sessionStats stats;
  stats.start = clock.now();
  deferred cleanup{[&] {
    if (encoder) encoder->Close();
    encoder.reset();
    stats.log(clock.now(), capturer->Method());
    capturer->Close();
  }};

  std::optional<std::vector<Display>> list;
  Clock::time_point listRead{};
  Display prevDisplay;
  bool havePicture = false;
  Image cur, prev, cap;
  bool scaling = false;
  std::unique_ptr<tilePlanner> planner;
  std::string& codec = stats.codec;
  bool failing = false, sentSinceReconfig = false, h264Failed = false;
  window win;
  win.start = clock.now();

  auto tell = [&](const std::string& c, const Error& e) {
    if (notify) notify(c, e);
  };
  auto send = [&](const std::string& m) { return ch->sendBinary(m).ok(); };
  // One frame's messages, counted in the session and window figures.
  auto sendFrame = [&](const std::vector<std::string>& msgs) {
    int64_t n = 0;
    for (const auto& m : msgs) {
      if (!send(m)) return false;
      n += static_cast<int64_t>(m.size());
    }
    stats.bytes += n;
    win.bytes += n;
    stats.frames++;
    win.frames++;
    return true;
  };

  for (;;) {
    const auto loopStart = clock.now();
    {
      std::lock_guard<std::mutex> lk(stopMu);
      if (stopped) return;
    }
    if (ch->readyState() != webrtc::ChannelState::open) return;

    int64_t q, f, chosen, mw, mh;
    bool doRescan;
    {
      std::lock_guard<std::mutex> lk(mu);
      q = quality;
      f = fps;
      chosen = display;
      mw = maxW;
      mh = maxH;
      doRescan = rescan;
      rescan = false;
    }
    const auto t =
        duration_cast<Clock::duration>(nanoseconds(1'000'000'000 / std::max<int64_t>(f, 1)));

    if (!list || doRescan || loopStart - listRead > displayReadInterval) {
      auto got = activePlatform().Displays();
      if (got.ok() && !got->empty()) {
        list = std::move(*got);
        listRead = loopStart;
      } else if (!list) {
        Error e = got.ok() ? errNoDisplay() : got.error();
        logf("Nema monitora: %s", e.text().c_str());
        if (!sleep(std::chrono::seconds(1))) return;
        continue;
      } else {
        listRead = loopStart;
      }
    }

    const Display d = pickDisplay(*list, chosen);
    const auto [ow, oh] = outputSize(d.W, d.H, mw, mh);

    if (!sameDisplay(d, prevDisplay) || !havePicture || cur.W != ow || cur.H != oh) {
      prevDisplay = d;
      cur.resize(static_cast<int>(ow), static_cast<int>(oh));
      prev.resize(static_cast<int>(ow), static_cast<int>(oh));
      scaling = ow != d.W || oh != d.H;
      if (scaling)
        cap.resize(static_cast<int>(d.W), static_cast<int>(d.H));
      else
        cap = Image();
      havePicture = true;
      planner = std::make_unique<tilePlanner>(static_cast<int>(ow), static_cast<int>(oh));
      if (encoder) {
        encoder->Close();
        encoder.reset();
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        current = d;
        outW = ow;
        outH = oh;
        full = true;
      }
      if (!send(sizeMessage(static_cast<int>(ow), static_cast<int>(oh)))) return;
      if (scaling)
        logf("Šaljem monitor %lld (%lldx%lld, smanjeno na %lldx%lld)",
             static_cast<long long>(d.Index + 1), static_cast<long long>(d.W),
             static_cast<long long>(d.H), static_cast<long long>(ow), static_cast<long long>(oh));
      else
        logf("Šaljem monitor %lld (%lldx%lld)", static_cast<long long>(d.Index + 1),
             static_cast<long long>(d.W), static_cast<long long>(d.H));
      sentSinceReconfig = false;
    }

    if (ch->bufferedAmount() > slowLinkBytes) {
      win.skipped++;
      if (!sleep(t / 2)) return;
      continue;
    }

    bool force;
    {
      std::lock_guard<std::mutex> lk(mu);
      force = full || !sentSinceReconfig;
    }
    const auto capStart = clock.now();
    Error err = capturer->Capture(d, scaling ? cap : cur, force);
    if (err.ok() && scaling) downscale(cur, cap);
    const auto capTook = clock.now() - capStart;
    stats.captureTime += capTook;
    win.captureTime += capTook;
    stats.captures++;
    win.captures++;

    if (err.is(errUnchanged())) {
      stats.unchanged++;
      if (!sleep(t - (clock.now() - loopStart))) return;
      continue;
    }
    if (!err.ok()) {
      if (!failing)
        logf("Snimanje ne uspijeva (zaključan ekran ili UAC?): %s – zadržavam zadnju sliku",
             err.text().c_str());
      if (!sleep(captureRetry)) return;
      failing = true;
      continue;
    }

    if (failing) {
      logf("Snimanje ponovno radi");
      requestFull();
    }
    bool fullNow, useH264;
    {
      std::lock_guard<std::mutex> lk(mu);
      fullNow = full;
      full = false;
      useH264 = h264 && !h264Failed;
    }
    const auto encodeStart = clock.now();

    if (!useH264 && encoder) {
      encoder->Close();
      encoder.reset();
    }
    if (useH264 && !encoder) {
      auto made = newVideoEncoder(ow, oh, f, q);
      if (!made.ok()) {
        logf("H.264 nije dostupan, šaljem JPEG: %s", made.error().text().c_str());
        codec = "jpeg";
        tell("jpeg", made.error());
        h264Failed = true;
        useH264 = false;
      } else {
        encoder = std::move(*made);
        fullNow = true;
      }
    }

    if (useH264) {
      encoder->SetQuality(static_cast<int>(q));
      auto out = encoder->Encode(cur, fullNow);
      const auto took = clock.now() - encodeStart;
      stats.encodeTime += took;
      win.encodeTime += took;
      if (!out.ok()) {
        logf("H.264 kodiranje ne uspijeva, prelazim na JPEG: %s", out.error().text().c_str());
        encoder->Close();
        encoder.reset();
        requestFull();
        codec = "jpeg";
        tell("jpeg", out.error());
        h264Failed = true;
      } else {
        if (codec != "h264") {
          codec = "h264";
          tell("h264", Error());
        }
        if (!sendFrame(splitH264(out->bytes, out->key))) return;
      }
    } else {
      auto jobs = planner->plan(prev, cur, fullNow, static_cast<int>(q), static_cast<int>(f));
      if (!jobs.empty()) {
        if (codec != "jpeg") {
          codec = "jpeg";
          tell("jpeg", Error());
        }
        auto tiles = encodeTiles(cur, jobs);
        const auto took = clock.now() - encodeStart;
        stats.encodeTime += took;
        win.encodeTime += took;
        if (!sendFrame(packTiles(tiles))) return;
      }
    }

    const auto now = clock.now();
    if (verbose && now - win.start >= verboseInterval) {
      double s = seconds(now - win.start);
      logf(
          "Slika: %.1f osvježenja/s, %.0f kB/s, snimanje %.1f ms, kodiranje %.1f ms/osvježenje, "
          "preskočeno (spora veza) %lld",
          static_cast<double>(win.frames) / s, static_cast<double>(win.bytes) / s / 1024,
          ms(win.captureTime, win.captures), ms(win.encodeTime, win.frames),
          static_cast<long long>(win.skipped));
      win = window{};
      win.start = now;
    }

    if (!sleep(t - (clock.now() - loopStart))) return;
    failing = false;
    sentSinceReconfig = true;
    std::swap(cur, prev);
  }
}

}  // namespace zevrin
