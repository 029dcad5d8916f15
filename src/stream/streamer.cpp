/*
 * Runs a paced loop of capture, encode and send on the thread that calls run, while the setters
 * may be called from others. The settings and the published picture size sit under mu_; the stop
 * flag has its own mutex and condition variable, so a wait can be cut short without touching the
 * settings. The setters leave requests in rescan_ and full_, which a later pass takes and clears.
 * A pass reads the displays, picks one, checks the channel's backlog, captures, encodes, sends and
 * sleeps off the rest of the frame time. A pass that ends early does not reach source.advance.
 */
#include "stream/streamer.h"

#include <algorithm>

#include "core/log.h"
#include "stream/frame_encoder.h"
#include "stream/frame_source.h"
#include "stream/scale.h"
#include "stream/stream_stats.h"
#include "stream/tiles.h"

namespace zevrin {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// Runs fn when the scope ends.
template <class F>
struct Deferred {
  F fn;
  ~Deferred() { fn(); }
};
template <class F>
Deferred(F) -> Deferred<F>;

}  // namespace

streamer::streamer(int64_t quality, int64_t fps, bool verbose, Clock& clock)
    : quality_(quality), fps_(fps), verbose_(verbose), clock_(clock) {}

void streamer::stop() {
  {
    // Set under the mutex that sleep waits with, so a sleeper cannot read the old flag and then
    // miss the notification.
    std::lock_guard<std::mutex> lk(stopMu_);
    stopped_ = true;
  }
  stopCv_.notify_all();
}

bool streamer::sleep(Clock::duration d) {
  std::unique_lock<std::mutex> lk(stopMu_);
  if (stopped_) return false;
  // A pass that overran its frame time gives a negative d: no wait, but a stop has been noticed
  // above.
  if (d <= Clock::duration::zero()) return true;
  return !stopCv_.wait_for(lk, d, [this] { return stopped_; });
}

bool streamer::configure(int64_t q, int64_t f, std::optional<int64_t> disp) {
  std::lock_guard<std::mutex> lk(mu_);
  // Zero or less keeps the old value; the rest is clamped, so quality 5 becomes 10 and fps 120
  // becomes 60.
  if (q > 0) quality_ = std::clamp<int64_t>(q, 10, 95);
  if (f > 0) fps_ = std::clamp<int64_t>(f, 1, 60);
  if (disp && *disp >= 0 && *disp != display_) {
    display_ = *disp;
    rescan_ = true;
    return true;
  }
  return false;
}

void streamer::setCodecs(const std::optional<std::vector<std::string>>& codecs) {
  if (!codecs) return;
  bool h = std::find(codecs->begin(), codecs->end(), "h264") != codecs->end();
  std::lock_guard<std::mutex> lk(mu_);
  if (h != h264_) {
    h264_ = h;
    full_ = true;
  }
}

void streamer::setViewport(int64_t w, int64_t h) {
  std::lock_guard<std::mutex> lk(mu_);
  maxW_ = w < 1 ? 0 : w;
  maxH_ = h < 1 ? 0 : h;
}

void streamer::rescanDisplays() {
  std::lock_guard<std::mutex> lk(mu_);
  rescan_ = true;
}

void streamer::requestFull() {
  std::lock_guard<std::mutex> lk(mu_);
  full_ = true;
}

streamer::Point streamer::toDisplay(int64_t x, int64_t y) {
  std::lock_guard<std::mutex> lk(mu_);
  Point p{x, y, current_};
  if (outW_ > 0 && outH_ > 0 && (current_.W != outW_ || current_.H != outH_)) {
    p.x = pictureToDisplay(x, current_.W, outW_);
    p.y = pictureToDisplay(y, current_.H, outH_);
  }
  return p;
}

int64_t streamer::displayIndex(const std::vector<Display>& list) {
  int64_t chosen;
  {
    std::lock_guard<std::mutex> lk(mu_);
    chosen = display_;
  }
  return pickDisplay(list, chosen).Index;
}

streamer::Settings streamer::snapshot() {
  std::lock_guard<std::mutex> lk(mu_);
  return Settings{quality_, fps_, display_, maxW_, maxH_, full_, rescan_, h264_};
}

bool streamer::announce(ScreenChannel& ch, const FrameSource& source) {
  const Display& d = source.display();
  const int64_t ow = source.outW(), oh = source.outH();
  {
    // Monitor and size change under one lock, so toDisplay cannot pair a new monitor with an old
    // size. The send below is outside it and does not hold up the setters.
    std::lock_guard<std::mutex> lk(mu_);
    current_ = d;
    outW_ = ow;
    outH_ = oh;
    full_ = true;
  }
  if (!ch.sendBinary(sizeMessage(static_cast<int>(ow), static_cast<int>(oh))).ok()) return false;
  if (source.scaling())
    logf("Šaljem monitor %lld (%lldx%lld, smanjeno na %lldx%lld)",
         static_cast<long long>(d.Index + 1), static_cast<long long>(d.W),
         static_cast<long long>(d.H), static_cast<long long>(ow), static_cast<long long>(oh));
  else
    logf("Šaljem monitor %lld (%lldx%lld)", static_cast<long long>(d.Index + 1),
         static_cast<long long>(d.W), static_cast<long long>(d.H));
  return true;
}

void streamer::run(std::shared_ptr<ScreenChannel> ch) {
  // run stays on the thread that called it for its whole length.
  auto opened = FrameSource::open(activePlatform());
  if (!opened.ok()) {
    logf("Snimanje ekrana: %s", opened.error().text().c_str());
    return;
  }
  FrameSource& source = **opened;
  FrameEncoder encoder(clock_, notify);
  StreamStats stats(clock_.now(), verbose_);
  // Declared after the encoder and the statistics, so it is destroyed first and can still use
  // them. The run is logged before the source closes.
  Deferred cleanup{[&] {
    encoder.close();
    stats.logRun(clock_.now(), source.method(), encoder.codec());
    source.close();
  }};

  bool failing = false, sentSinceReconfig = false;

  // One frame's messages, counted in the session and window figures.
  auto sendFrame = [&](const std::vector<std::string>& msgs) {
    int64_t n = 0;
    for (const auto& m : msgs) {
      if (!ch->sendBinary(m).ok()) return false;
      n += static_cast<int64_t>(m.size());
    }
    stats.countFrame(n);
    return true;
  };

  for (;;) {
    const auto loopStart = clock_.now();
    {
      std::lock_guard<std::mutex> lk(stopMu_);
      if (stopped_) return;
    }
    if (!ch->isOpen()) return;

    int64_t q, f, chosen, mw, mh;
    bool doRescan;
    {
      // Read together, so a pass does not mix the settings of two configure calls. A rescan asked
      // for after this block waits for the next pass.
      std::lock_guard<std::mutex> lk(mu_);
      q = quality_;
      f = fps_;
      chosen = display_;
      mw = maxW_;
      mh = maxH_;
      doRescan = rescan_;
      rescan_ = false;
    }
    // 30 fps gives 33,333,333 ns. The constructor does not bound fps, so max prevents a division
    // by zero.
    const auto t =
        duration_cast<Clock::duration>(nanoseconds(1'000'000'000 / std::max<int64_t>(f, 1)));

    if (Error e = source.readDisplays(loopStart, doRescan); !e.ok()) {
      logf("Nema monitora: %s", e.text().c_str());
      if (!sleep(std::chrono::seconds(1))) return;
      continue;
    }

    if (source.choose(chosen, mw, mh)) {
      encoder.restart(static_cast<int>(source.outW()), static_cast<int>(source.outH()));
      if (!announce(*ch, source)) return;
      sentSinceReconfig = false;
    }

    if (ch->bufferedAmount() > kSlowLinkBytes) {
      stats.countSkipped();
      if (!sleep(t / 2)) return;
      continue;
    }

    bool force;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Read without clearing: the capture may fail or find nothing new, and the request must last
      // until a pass that encodes.
      force = full_ || !sentSinceReconfig;
    }
    const auto capStart = clock_.now();
    Error err = source.capture(force);
    stats.countCapture(clock_.now() - capStart);

    if (err.is(errUnchanged())) {
      stats.countUnchanged();
      // Time already spent counts towards the frame: at 30 fps, 10 ms of work leaves about 23 ms.
      if (!sleep(t - (clock_.now() - loopStart))) return;
      continue;
    }
    if (!err.ok()) {
      if (!failing)
        logf("Snimanje ne uspijeva (zaključan ekran ili UAC?): %s – zadržavam zadnju sliku",
             err.text().c_str());
      if (!sleep(kCaptureRetry)) return;
      // Cleared again at the end of a pass that encoded, so a run of failures is logged once.
      failing = true;
      continue;
    }

    // The request has to come before full_ is read below, so that the first picture after a
    // failure goes out complete.
    if (failing) {
      logf("Snimanje ponovno radi");
      requestFull();
    }
    bool fullNow, useH264;
    {
      std::lock_guard<std::mutex> lk(mu_);
      fullNow = full_;
      full_ = false;
      useH264 = h264_;
    }
    const EncodedFrame out =
        encoder.encode(source.previous(), source.picture(), fullNow, useH264, q, f);
    if (out.needFull) requestFull();
    if (out.timed) stats.countEncode(out.took);
    if (out.frame && !sendFrame(out.messages)) return;

    stats.logWindow(clock_.now());

    if (!sleep(t - (clock_.now() - loopStart))) return;
    failing = false;
    sentSinceReconfig = true;
    source.advance();
  }
}

}  // namespace zevrin
