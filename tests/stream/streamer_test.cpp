/*
 * Runs the streamer on its own thread between two fakes: a platform whose capturer can fail or
 * report no change, and a channel that records each message sent. Messages are decoded back into
 * tiles or H.264 access units, and the checks count pixels, keyframes, log lines and codec
 * notifications. A test calls start, changes settings if needed, calls run, then waits on the
 * channel's condition variable or polls counters and the log. Active platform, log output, encoder
 * factory and openh264 file name are global, so the fixture ends the thread before it resets them.
 * The settings test needs no thread and calls the streamer directly.
 */
#include "stream/streamer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <thread>

#include "core/log.h"
#include "platform/demo.h"
#include "stream/openh264_library.h"
#include "stream/tiles.h"
#include "stream/video.h"
#include "support/expect_ok.h"
#include "support/wait.h"

namespace zevrin {
namespace {

using namespace std::chrono_literals;

// The screen channel as the streamer sees it: binary sends, whether it is
// open and the amount still queued.
class FakeChannel : public ScreenChannel {
 public:
  bool isOpen() const override { return open; }
  Error sendBinary(std::string_view bytes) override {
    std::lock_guard<std::mutex> lk(mu);
    // A failed send records nothing and wakes nobody, so messages() stays empty when failSends is
    // set from the start.
    if (failSends) return Error::make("kanal zatvoren");
    sent_.emplace_back(bytes);
    cv_.notify_all();
    return {};
  }
  uint64_t bufferedAmount() const override {
    // The read is counted before the value is loaded, so a test that sees the new count may still
    // change what this call returns.
    bufferedReads++;
    return buffered;
  }
  void close() { open = false; }

  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lk(mu);
    // Returns a copy, so a test can index and iterate it without the lock while the streamer keeps
    // sending.
    return sent_;
  }
  // Waits until pred holds for the messages sent so far.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds limit = 5000ms) {
    // pred runs with mu held, so it must work on its argument and must not call messages(), which
    // would lock the same mutex again. After a timeout the result is whatever pred says then.
    std::unique_lock<std::mutex> lk(mu);
    return cv_.wait_for(lk, limit, [&] { return pred(sent_); });
  }

  std::atomic<bool> open{true};
  std::atomic<uint64_t> buffered{0};
  mutable std::atomic<int> bufferedReads{0};
  bool failSends = false;  // under mu

  std::mutex mu;

 private:
  std::condition_variable cv_;
  std::vector<std::string> sent_;
};

// The demo platform with a capturer that can be made to fail or to report
// an unchanged screen, and that counts its calls.
class TestPlatform : public demoPlatform {
 public:
  std::atomic<int> captures{0};
  std::atomic<bool> fail{false}, unchanged{false};
  std::atomic<bool> closed{false};
  bool noCapturer = false;

  Result<std::unique_ptr<capturer>> NewCapturer() override {
    if (noCapturer) return Error::make("nema snimača");
    return std::unique_ptr<capturer>(std::make_unique<Cap>(*this));
  }

 private:
  struct Cap : capturer {
    explicit Cap(TestPlatform& p) : p(p), demo(p) {}
    Error Capture(const Display& d, Image& img, bool force) override {
      // Counted before any early return, so failed and unchanged captures count too. Tests use
      // this to see that the loop is still turning when no picture comes out.
      p.captures++;
      if (p.fail) return Error::make("zaključano");
      // A forced capture ignores the unchanged flag. That is how a first full picture can arrive
      // even when the flag was set before the run.
      if (p.unchanged && !force) return errUnchanged();
      return demo.Capture(d, img, force);
    }
    // The flag lives in the platform, not in the capturer, so it can be read after the run has
    // ended and its capturer is gone.
    void Close() override { p.closed = true; }
    std::string Method() override { return "TEST"; }
    TestPlatform& p;
    demoCapturer demo;
  };
};

struct TileRec {
  rect r;
  std::string data;
};

// Decodes a type 2 message: type byte, 16-bit tile count, then for each tile a 12-byte header (x,
// y, w, h, and the data length as low and high 16-bit halves) followed by its data. Numbers are
// little-endian.
std::vector<TileRec> tilesOf(const std::string& m) {
  auto u16 = [&](size_t at) {
    // The casts to uint8_t matter where char is signed. 720 is stored as the bytes D0 02, read as
    // 208 + 2 * 256; without the cast D0 would be negative and spoil the result.
    return static_cast<int>(static_cast<uint8_t>(m[at]) | static_cast<uint8_t>(m[at + 1]) << 8);
  };
  std::vector<TileRec> out;
  size_t n = static_cast<size_t>(u16(1)), at = 3;
  for (size_t i = 0; i < n; i++) {
    int x = u16(at), y = u16(at + 2), w = u16(at + 4), h = u16(at + 6);
    size_t len = static_cast<size_t>(u16(at + 8)) | static_cast<size_t>(u16(at + 10)) << 16;
    // The message holds a width and height, while rect holds edges, hence x + w and y + h.
    out.push_back({{x, y, x + w, y + h}, m.substr(at + 12, len)});
    at += 12 + len;
  }
  // The headers and lengths must use up the message exactly; a wrong length or trailing bytes show
  // up here.
  EXPECT_EQ(at, m.size());
  return out;
}

// Pixels covered by the tile messages after the last type 1 message.
int64_t coveredSinceSize(const std::vector<std::string>& msgs) {
  int64_t area = 0;
  for (const auto& m : msgs) {
    // A new size starts the count again. Without one the area adds up, so a second complete frame
    // of 1280x720 gives 2 * 1280 * 720, and a tile sent twice counts twice.
    if (m[0] == 1) area = 0;
    if (m[0] == 2)
      for (const auto& t : tilesOf(m)) area += static_cast<int64_t>(t.r.w()) * t.r.h();
  }
  return area;
}

// The type is the numeric first byte, not a digit character: 1 for a size, 2 for JPEG tiles, 3 for
// an H.264 fragment.
size_t countType(const std::vector<std::string>& msgs, char type) {
  size_t n = 0;
  for (const auto& m : msgs) n += m[0] == type;
  return n;
}

class StreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat = std::make_shared<TestPlatform>();
    plat->fixElapsedMs(0);  // a still picture
    setActivePlatform(plat);
    ring = std::make_shared<logRing>();
    old = logging::output();
    logging::setOutput(ring);
    ch = std::make_shared<FakeChannel>();
  }
  void TearDown() override {
    if (s) s->stop();
    // Stopping comes before joining, or the join could wait forever. Joining comes before the
    // resets below, because the thread still uses the platform and the log. A test that joined the
    // thread itself leaves it not joinable.
    if (runner.joinable()) runner.join();
    logging::setOutput(old);
    setActivePlatform(nullptr);
    setVideoEncoderFactory(nullptr);
    setOpenH264LibraryFile("");
  }
  // Only creates the streamer, so a test can still set codecs or the channel's state before run()
  // starts the thread.
  void start(int64_t q = 70, int64_t fps = 60, bool verbose = false, Clock& c = systemClock()) {
    s = std::make_unique<streamer>(q, fps, verbose, c);
    s->notify = [this](const std::string& codec, const Error& e) {
      std::lock_guard<std::mutex> lk(notifyMu);
      // A note is the codec alone, or the codec and the reason for a fallback, as in "jpeg|koder
      // pao".
      notes.push_back(codec + (e.ok() ? "" : "|" + e.text()));
    };
  }
  void run() {
    runner = std::thread([this] { s->run(ch); });
  }
  std::vector<std::string> notifications() {
    std::lock_guard<std::mutex> lk(notifyMu);
    return notes;
  }
  bool logged(const std::string& line) { return ring->bytes().find(line) != std::string::npos; }
  bool waitLog(const std::string& line) {
    // At most 500 rounds of 10 ms, so about 5 seconds, the same limit as the channel's waitFor.
    for (int i = 0; i < 500 && !logged(line); i++) std::this_thread::sleep_for(10ms);
    return logged(line);
  }

  std::shared_ptr<TestPlatform> plat;
  std::shared_ptr<FakeChannel> ch;
  std::unique_ptr<streamer> s;
  std::thread runner;
  std::shared_ptr<logRing> ring;
  std::shared_ptr<LogSink> old;
  std::mutex notifyMu;
  std::vector<std::string> notes;
};

TEST_F(StreamerTest, PrimaryMonitorAsJpegThenNothingWhileStill) {
  start();
  run();
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 1280 * 720; }));
  int before = plat->captures;
  // Five further captures must pass before the messages are read; otherwise an unchanged area
  // could just mean that nothing had been captured yet.
  EXPECT_TRUE(
      testsupport::waitUntil([&] { return plat->captures >= before + 5; }, "five more captures"));
  auto msgs = ch->messages();
  EXPECT_EQ(msgs[0], sizeMessage(1280, 720));
  EXPECT_EQ(coveredSinceSize(msgs), 1280 * 720);  // still screen: nothing more
  EXPECT_EQ(countType(msgs, 1), 1u);
  EXPECT_TRUE(logged("Šaljem monitor 1 (1280x720)\n"));
  EXPECT_EQ(notifications(), (std::vector<std::string>{"jpeg"}));

  // A pressed key changes the key bar only: one small sharp job.
  size_t n = msgs.size();
  EXPECT_OK(plat->Key("KeyA", true));
  ASSERT_TRUE(ch->waitFor([&](auto& m) { return m.size() > n; }));
  auto t = tilesOf(ch->messages()[n]);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].r, (rect{0, 0, 64, 64}));

  s->stop();
  // A second stop must be harmless, since TearDown calls it once more as well.
  s->stop();
  runner.join();
  EXPECT_TRUE(plat->closed);
}

TEST_F(StreamerTest, FullRequestAndViewportAndDisplayChoice) {
  start();
  run();
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 1280 * 720; }));
  s->requestFull();
  // No size message comes with a requested full frame, so the area doubles instead of starting
  // again.
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 2 * 1280 * 720; }));

  auto same = s->toDisplay(5, 6);  // full size: unchanged
  EXPECT_EQ(same.x, 5);
  EXPECT_EQ(same.y, 6);
  EXPECT_EQ(same.display.Name, "DEMO1");
  // The smaller ratio decides: 640/1280 is 0.5 and 400/720 is about 0.56, so the picture becomes
  // 640x360 and keeps its shape.
  s->setViewport(640, 400);  // scale 0.5
  ASSERT_TRUE(ch->waitFor([](auto& m) { return countType(m, 1) == 2; }));
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 640 * 360; }));
  EXPECT_TRUE(logged("Šaljem monitor 1 (1280x720, smanjeno na 640x360)\n"));
  auto p = s->toDisplay(0, 0);
  // At scale 0.5 a sent pixel stands for a 2x2 block and maps to 2n + 1: 0 gives 1, 639 gives 1279
  // and 359 gives 719.
  EXPECT_EQ(p.x, 1);
  EXPECT_EQ(p.y, 1);
  EXPECT_EQ(p.display.Name, "DEMO1");
  p = s->toDisplay(639, 359);
  EXPECT_EQ(p.x, 1279);
  EXPECT_EQ(p.y, 719);
  // Points outside the picture are its nearest edge pixels.
  p = s->toDisplay(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(p.x, 1279);
  EXPECT_EQ(p.y, 1);

  s->setViewport(0, 0);
  // Zero for quality and frame rate leaves them as they are; only the display changes, to index 1,
  // which the log calls monitor 2.
  EXPECT_TRUE(s->configure(0, 0, 1));
  ASSERT_TRUE(ch->waitFor([](auto& m) { return countType(m, 1) == 3; }));
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 800 * 600; }));
  EXPECT_EQ(ch->messages().back()[0], 2);
  EXPECT_TRUE(logged("Šaljem monitor 2 (800x600)\n"));
  p = s->toDisplay(5, 6);
  EXPECT_EQ(p.display.Name, "DEMO2");
}

TEST_F(StreamerTest, ResolutionChangeSendsNewSizeAfterRescan) {
  start();
  run();
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 1280 * 720; }));
  EXPECT_OK(plat->SetMode((*plat->Displays())[0], 1024, 576));
  s->rescanDisplays();
  ASSERT_TRUE(ch->waitFor([](auto& m) { return countType(m, 1) == 2; }, 500ms));
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 1024 * 576; }));
  EXPECT_EQ(ch->messages()[0], sizeMessage(1280, 720));
  bool found = false;
  // All messages are searched because tiles follow the size message, so it is no longer the last
  // one.
  for (const auto& m : ch->messages()) found |= m == sizeMessage(1024, 576);
  EXPECT_TRUE(found);
}

TEST_F(StreamerTest, SlowLinkSkipsCapturesUntilTheBufferDrains) {
  FakeClock clock;
  start(70, 30, true, clock);
  // Set before run(), so the first look at the buffer already finds it one byte over the limit.
  // The size message is sent regardless.
  ch->buffered = kSlowLinkBytes + 1;
  run();
  ASSERT_TRUE(ch->waitFor([](auto& m) { return m.size() == 1; }));  // the size only
  // Each look at the full buffer is one skipped capture.
  for (int i = 0; i < 500 && ch->bufferedReads < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(ch->bufferedReads.load(), 4);
  EXPECT_EQ(plat->captures.load(), 0);
  EXPECT_EQ(ch->messages().size(), 1u);
  // Only the fake clock moves. The 11 seconds are the session length in the last log line, and one
  // refresh in 11 s is 0.09 per second, printed as 0.1.
  clock.advance(11s);
  ch->buffered = kSlowLinkBytes;  // not over the limit
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 1280 * 720; }));
  ASSERT_TRUE(waitLog("preskočeno (spora veza) "));
  std::string log = ring->bytes();
  size_t at = log.find("preskočeno (spora veza) ");
  int skipped = std::stoi(log.substr(at + std::string("preskočeno (spora veza) ").size()));
  // Three and not four: the fourth read is counted before its value is loaded, so it may already
  // see the lowered amount and not be a skip.
  EXPECT_GE(skipped, 3);
  EXPECT_NE(log.find("Slika: 0.1 osvježenja/s"), std::string::npos) << log;
  s->stop();
  runner.join();
  EXPECT_TRUE(logged("Slika (TEST, jpeg, sesija 11 s): snimanje 0.0 ms (0% bez promjene)")) << log;
}

TEST_F(StreamerTest, CaptureFailureKeepsTheLastPictureAndRecoversWithAFullFrame) {
  start();
  run();
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 1280 * 720; }));
  plat->fail = true;
  int c = plat->captures;
  EXPECT_TRUE(
      testsupport::waitUntil([&] { return plat->captures >= c + 3; }, "three failed captures"));
  size_t n = ch->messages().size();
  std::string log = ring->bytes();
  std::string line =
      "Snimanje ne uspijeva (zaključan ekran ili UAC?): zaključano – zadržavam zadnju sliku\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line));  // once per failure period
  plat->fail = false;
  // The picture itself has not changed, so the second full area can only come from a full frame
  // sent on recovery.
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 2 * 1280 * 720; }));
  EXPECT_TRUE(logged("Snimanje ponovno radi\n"));
  EXPECT_GT(ch->messages().size(), n);
}

TEST_F(StreamerTest, UnchangedScreenCostsOneCapturePerInterval) {
  // Set before the run: the first picture must be a forced capture, or nothing would ever be sent.
  plat->unchanged = true;
  start(70, 20);
  run();
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 1280 * 720; }));
  int c = plat->captures;
  std::this_thread::sleep_for(500ms);
  int per = plat->captures - c;
  EXPECT_GE(per, 3);   // 10 expected at 20 fps: still capturing, even on a busy machine
  EXPECT_LE(per, 12);  // but not more often than the frame rate
  EXPECT_EQ(coveredSinceSize(ch->messages()), 1280 * 720);
}

TEST_F(StreamerTest, H264UnavailableFallsBackToJpegForTheRun) {
  setOpenH264LibraryFile("libopenh264-nema.so.7");  // a computer without openh264
  const std::string missing =
      "openh264 nije dostupan (nije instaliran libopenh264?): libopenh264-nema.so.7: cannot open "
      "shared object file: No such file or directory";
  start();
  // The order of the list does not give jpeg priority; H.264 is still tried first, as the log line
  // and the notification show.
  s->setCodecs(std::vector<std::string>{"jpeg", "h264"});
  run();
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 1280 * 720; }));
  EXPECT_TRUE(logged("H.264 nije dostupan, šaljem JPEG: " + missing + "\n"));
  EXPECT_EQ(notifications(), (std::vector<std::string>{"jpeg|" + missing}));
  // Off and on again: still JPEG, no new attempt; the toggles ask for full frames.
  s->setCodecs(std::vector<std::string>{});
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 2 * 1280 * 720; }));
  s->setCodecs(std::vector<std::string>{"h264"});
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 3 * 1280 * 720; }));
  // Still the single note from the start: neither toggle reports a codec again.
  EXPECT_EQ(notifications().size(), 1u);
  EXPECT_EQ(countType(ch->messages(), 3), 0u);
}

// An encoder that returns a numbered access unit of 300000 bytes and fails
// from its failAt-th picture on.
struct FakeEncoder : videoEncoder {
  std::atomic<int>* frames;
  std::atomic<int>* keys;
  std::atomic<bool>* closed;
  int failAt;
  int n = 0;
  void Close() override { *closed = true; }
  Result<Frame> Encode(const Image& img, bool keyframe) override {
    if (img.W != 1280 || img.H != 720) return Error::make("wrong size");
    // The count goes up before the comparison, so failAt = 4 gives three good units and fails on
    // the fourth call. Failed calls do not reach the counters below.
    if (++n >= failAt) return Error::make("koder pao");
    (*frames)++;
    if (keyframe) (*keys)++;
    return Frame{std::string(300000, static_cast<char>(n)), keyframe};
  }
  void SetQuality(int) override {}
  std::pair<int, int> Size() override { return {1280, 720}; }
};

TEST_F(StreamerTest, H264FramesThenEncoderFailureSwitchesToJpeg) {
  std::atomic<int> frames{0}, keys{0};
  std::atomic<bool> closed{false};
  std::vector<int64_t> args;
  setVideoEncoderFactory([&](int64_t w, int64_t h, int64_t fps, int64_t q) {
    // Runs on the streamer's thread. The test reads args only after the log shows the encoder
    // failing, which comes after this call.
    args = {w, h, fps, q};
    auto e = std::make_unique<FakeEncoder>();
    e->frames = &frames;
    e->keys = &keys;
    e->closed = &closed;
    e->failAt = 4;
    return Result<std::unique_ptr<videoEncoder>>(std::unique_ptr<videoEncoder>(std::move(e)));
  });
  start(50, 60);
  s->setCodecs(std::vector<std::string>{"h264"});
  run();
  ASSERT_TRUE(waitLog("H.264 kodiranje ne uspijeva, prelazim na JPEG: koder pao\n"));
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 1280 * 720; }));
  EXPECT_EQ(args, (std::vector<int64_t>{1280, 720, 60, 50}));
  EXPECT_TRUE(closed);
  EXPECT_EQ(frames.load(), 3);
  EXPECT_EQ(keys.load(), 1);  // only the first
  auto msgs = ch->messages();
  // size, then 3 units of two fragments each, then JPEG.
  ASSERT_GE(msgs.size(), 8u);
  EXPECT_EQ(msgs[0][0], 1);
  for (int u = 0; u < 3; u++) {
    // Message 0 is the size, so unit u occupies messages 1 + 2u and 2 + 2u, and the first JPEG
    // message is number 7.
    const auto& a = msgs[1 + 2 * u];
    const auto& b = msgs[2 + 2 * u];
    EXPECT_EQ(a[0], 3);
    // In the second byte, bit 0 marks a key picture and bit 1 the last fragment. The key unit
    // therefore has 1 then 3, the others 0 then 2.
    EXPECT_EQ(a[1], u == 0 ? 1 : 0);
    EXPECT_EQ(a.size(), 2 + kH264FragmentBytes);
    EXPECT_EQ(b[1], u == 0 ? 3 : 2);
    EXPECT_EQ(b.size(), 2 + 300000 - kH264FragmentBytes);
  }
  EXPECT_EQ(msgs[7][0], 2);
  EXPECT_EQ(notifications(), (std::vector<std::string>{"h264", "jpeg|koder pao"}));
}

TEST_F(StreamerTest, RunEndsWhenTheChannelClosesOrASendFails) {
  start();
  run();
  ASSERT_TRUE(ch->waitFor([](auto& m) { return !m.empty(); }));
  ch->close();
  // No stop() here: run must return by itself once the channel is closed, or this join would hang.
  runner.join();
  EXPECT_TRUE(plat->closed);

  auto ch2 = std::make_shared<FakeChannel>();
  ch2->failSends = true;
  streamer s2(70, 60, false);
  s2.run(ch2);  // returns after the failed size message
  EXPECT_TRUE(ch2->messages().empty());

  plat->noCapturer = true;
  auto ch3 = std::make_shared<FakeChannel>();
  // The same streamer runs a second time. Without a capturer it ends before even the size message
  // is sent.
  s2.run(ch3);
  EXPECT_TRUE(ch3->messages().empty());
  EXPECT_TRUE(logged("Snimanje ekrana: nema snimača\n"));
}

TEST(StreamerSettings, ConfigureBoundsAndDisplayChoice) {
  streamer s(70, 15, false);
  // Values out of range are clamped, 5 to 10 and 100 to 60. The result tells whether the display
  // choice changed, not whether quality or frame rate did.
  EXPECT_FALSE(s.configure(5, 100, std::nullopt));
  auto st = s.snapshot();
  EXPECT_EQ(st.quality, 10);
  EXPECT_EQ(st.fps, 60);
  // Zero and negative values mean no change, so quality stays at 10.
  EXPECT_FALSE(s.configure(0, -3, -1));
  EXPECT_EQ(s.snapshot().quality, 10);
  EXPECT_EQ(s.snapshot().display, -1);
  EXPECT_TRUE(s.configure(99, 0, 3));
  st = s.snapshot();
  EXPECT_EQ(st.quality, 95);
  EXPECT_TRUE(st.rescan);
  // Display 3 is already chosen, so asking for it again is no change.
  EXPECT_FALSE(s.configure(0, 0, 3));

  std::vector<Display> list(3);
  for (int i = 0; i < 3; i++) list[i].Index = i;
  list[2].Primary = true;
  EXPECT_EQ(s.displayIndex(list), 2);  // 3 does not exist: the primary
  s.configure(0, 0, 1);
  EXPECT_EQ(s.displayIndex(list), 1);
  list[2].Primary = false;
  // With no primary and no match the first display is taken; an empty list gives a default
  // Display.
  EXPECT_EQ(pickDisplay(list, 7).Index, 0);
  EXPECT_EQ(pickDisplay({}, 0), Display{});

  s.setViewport(-1, 500);
  EXPECT_EQ(s.snapshot().maxW, 0);
  EXPECT_EQ(s.snapshot().maxH, 500);
  s.setCodecs(std::nullopt);
  EXPECT_FALSE(s.snapshot().h264);
  EXPECT_FALSE(s.snapshot().full);
  // Codec names are case-sensitive, so "H264" does not switch H.264 on.
  s.setCodecs(std::vector<std::string>{"H264"});
  EXPECT_FALSE(s.snapshot().h264);
  s.setCodecs(std::vector<std::string>{"vp8", "h264"});
  EXPECT_TRUE(s.snapshot().h264);
  // Turning H.264 on asks for a full frame. The snapshot one line above has not cleared that
  // request.
  EXPECT_TRUE(s.snapshot().full);

  // Before the first picture points pass through.
  auto p = s.toDisplay(12, 34);
  EXPECT_EQ(p.x, 12);
  EXPECT_EQ(p.y, 34);
  EXPECT_TRUE(s.sleep(1ms));
  s.stop();
  // True means the time ran out, false that the streamer was stopped.
  EXPECT_FALSE(s.sleep(10s));
}

// The access units of the type 3 messages, with their key flags.
std::vector<std::pair<std::string, bool>> unitsOf(const std::vector<std::string>& msgs) {
  std::vector<std::pair<std::string, bool>> units;
  std::string unit;
  for (const auto& m : msgs) {
    if (m[0] != 3) continue;
    unit += m.substr(2);
    // A unit is complete only at the fragment with bit 1 set, and its key flag is read from that
    // fragment. A unit still under way at the end is left out.
    if (m[1] & 2) {
      units.emplace_back(std::move(unit), (m[1] & 1) != 0);
      // A moved-from string has no specified content, so it must be cleared before the next unit
      // is appended.
      unit.clear();
    }
  }
  return units;
}

// With openh264: a key picture first, then pictures that depend on it, and a
// key picture again when a complete frame is asked for.
TEST_F(StreamerTest, H264WithOpenH264) {
  start(70, 30);
  s->setCodecs(std::vector<std::string>{"h264"});
  run();
  ASSERT_TRUE(ch->waitFor([](auto& m) { return unitsOf(m).size() >= 3; }));
  const size_t before = unitsOf(ch->messages()).size();
  s->requestFull();
  // Three more units cover both places where the key picture may fall, plus one after them.
  ASSERT_TRUE(ch->waitFor([&](auto& m) { return unitsOf(m).size() >= before + 3; }));
  s->stop();
  runner.join();
  const auto msgs = ch->messages();
  EXPECT_EQ(msgs[0], sizeMessage(1280, 720));
  EXPECT_EQ(countType(msgs, 2), 0u);
  const auto units = unitsOf(msgs);
  ASSERT_GE(units.size(), before + 3);
  EXPECT_TRUE(units[0].second);
  EXPECT_FALSE(units[1].second);
  // The full frame comes with the next picture or the one after it (a
  // picture may have been under way when it was asked for).
  EXPECT_TRUE(units[before].second || units[before + 1].second);
  size_t keys = 0;
  for (const auto& u : units) keys += u.second;
  // Exactly two: the first picture and the requested one. More would mean that keyframes are sent
  // unasked.
  EXPECT_EQ(keys, 2u);
  EXPECT_EQ(notifications(), (std::vector<std::string>{"h264"}));
}

// A monitor larger than H.264 allows: one log line with the size error, and
// JPEG for the rest of the run.
TEST_F(StreamerTest, H264RefusesAMonitorTooLarge) {
  Display d;
  // The demo platform is given only the name here. The mode is set before the run, so the first
  // picture already has this size.
  d.Name = "DEMO1";
  ASSERT_OK(plat->SetMode(d, 4100, 2304));
  start(70, 30);
  s->setCodecs(std::vector<std::string>{"h264"});
  run();
  // 4100x2304 is about 9.4 million pixels, ten times the usual demo picture, hence the longer
  // limit.
  ASSERT_TRUE(ch->waitFor([](auto& m) { return coveredSinceSize(m) == 4100 * 2304; }, 20000ms));
  const std::string refused = "H.264: veličina 4100x2304 nije podržana";
  EXPECT_TRUE(logged("H.264 nije dostupan, šaljem JPEG: " + refused + "\n"));
  EXPECT_EQ(notifications(), (std::vector<std::string>{"jpeg|" + refused}));
  EXPECT_EQ(countType(ch->messages(), 3), 0u);
}

}  // namespace
}  // namespace zevrin
