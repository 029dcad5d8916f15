// The streamer's parts on their own, on one thread: the frame source's
// monitor list and choice, and the frame encoder's codec switches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/demo.h"
#include "stream/frame_encoder.h"
#include "stream/frame_source.h"
#include "stream/video.h"
#include "support/expect_ok.h"

namespace zevrin {
namespace {

using namespace std::chrono_literals;

// The demo monitors, with a monitor list that can fail and counts its reads.
class ListPlatform : public demoPlatform {
 public:
  int reads = 0;
  bool fail = false, empty = false;
  Result<std::vector<Display>> Displays() override {
    reads++;
    if (fail) return Error::make("nema zaslona");
    if (empty) return std::vector<Display>{};
    return demoPlatform::Displays();
  }
};

TEST(FrameSource, ReadsTheMonitorListEveryTwoSecondsAndKeepsItWhenAReadFails) {
  ListPlatform p;
  FakeClock clock;
  auto opened = FrameSource::open(p);
  ASSERT_OK(opened);
  FrameSource& src = **opened;

  p.fail = true;
  Error e = src.readDisplays(clock.now(), false);
  EXPECT_EQ(e.text(), "nema zaslona");  // no list at all
  p.fail = false;
  p.empty = true;
  EXPECT_TRUE(src.readDisplays(clock.now(), false).is(errNoDisplay()));
  p.empty = false;
  ASSERT_OK(src.readDisplays(clock.now(), false));
  EXPECT_EQ(p.reads, 3);

  clock.advance(2s);
  ASSERT_OK(src.readDisplays(clock.now(), false));  // not more than 2 s yet
  EXPECT_EQ(p.reads, 3);
  ASSERT_OK(src.readDisplays(clock.now(), true));  // a rescan reads at once
  EXPECT_EQ(p.reads, 4);

  clock.advance(2001ms);
  p.fail = true;
  EXPECT_OK(src.readDisplays(clock.now(), false));  // fails, keeps the list
  EXPECT_EQ(p.reads, 5);
  EXPECT_TRUE(src.choose(1, 0, 0));
  EXPECT_EQ(src.display().Name, "DEMO2");
  clock.advance(1s);  // the 2-s clock started again at the failed read
  EXPECT_OK(src.readDisplays(clock.now(), false));
  EXPECT_EQ(p.reads, 5);
}

TEST(FrameSource, NewPicturesOnlyForAnotherMonitorOrSize) {
  ListPlatform p;
  p.fixElapsedMs(0);
  FakeClock clock;
  auto opened = FrameSource::open(p);
  ASSERT_OK(opened);
  FrameSource& src = **opened;
  ASSERT_OK(src.readDisplays(clock.now(), false));

  EXPECT_TRUE(src.choose(-1, 0, 0));  // the primary, full size
  EXPECT_EQ(src.display().Name, "DEMO1");
  EXPECT_FALSE(src.scaling());
  EXPECT_FALSE(src.choose(-1, 0, 0));
  EXPECT_FALSE(src.choose(7, 1280, 720));  // no such monitor: still the primary

  EXPECT_TRUE(src.choose(0, 640, 400));
  EXPECT_TRUE(src.scaling());
  EXPECT_EQ(src.outW(), 640);
  EXPECT_EQ(src.outH(), 360);
  ASSERT_OK(src.capture(true));
  // The reduced picture of the demo monitor, not an empty one.
  EXPECT_EQ(src.picture().at(0, 0)[3], 255);
  EXPECT_NE(src.picture().pix, src.previous().pix);
  src.advance();
  EXPECT_EQ(src.previous().at(0, 0)[3], 255);

  ASSERT_OK(p.SetMode((*p.Displays())[0], 1024, 576));  // a resolution change
  ASSERT_OK(src.readDisplays(clock.now(), true));
  EXPECT_TRUE(src.choose(0, 640, 400));
  EXPECT_EQ(src.outW(), 640);
  EXPECT_EQ(src.outH(), 360);
  EXPECT_EQ(src.display().W, 1024);
  src.close();
  src.close();
}

// An encoder that records what it was asked for.
struct RecordingEncoder : videoEncoder {
  std::vector<bool>* keys;
  std::atomic<int>* closed;
  void Close() override { (*closed)++; }
  Result<Frame> Encode(const Image&, bool keyframe) override {
    keys->push_back(keyframe);
    return Frame{std::string(10, '\0'), keyframe};
  }
  void SetQuality(int) override {}
  std::pair<int, int> Size() override { return {64, 64}; }
};

TEST(FrameEncoder, H264OffClosesTheEncoderAndOnAgainStartsWithAKeyFrame) {
  struct FactoryReset {
    ~FactoryReset() { setVideoEncoderFactory(nullptr); }
  } reset;
  std::vector<bool> keys;
  std::atomic<int> closed{0};
  int made = 0;
  setVideoEncoderFactory([&](int64_t, int64_t, int64_t, int64_t) {
    made++;
    auto e = std::make_unique<RecordingEncoder>();
    e->keys = &keys;
    e->closed = &closed;
    return Result<std::unique_ptr<videoEncoder>>(std::unique_ptr<videoEncoder>(std::move(e)));
  });
  std::vector<std::string> notes;
  FakeClock clock;
  {
    FrameEncoder enc(clock, [&](const std::string& c, const Error& e) {
      notes.push_back(c + (e.ok() ? "" : "|" + e.text()));
    });
    Image a(64, 64), b(64, 64);
    enc.restart(64, 64);

    auto f = enc.encode(a, b, false, true, 70, 30);
    EXPECT_TRUE(f.frame);
    EXPECT_TRUE(f.timed);
    ASSERT_EQ(f.messages.size(), 1u);
    EXPECT_EQ(f.messages[0][0], 3);
    EXPECT_EQ(f.messages[0][1], 3);  // key, last
    f = enc.encode(a, b, false, true, 70, 30);
    EXPECT_EQ(f.messages[0][1], 2);
    EXPECT_EQ(enc.codec(), "h264");

    // Off: the encoder goes; an unchanged picture sends nothing and the
    // codec is still the last one sent.
    f = enc.encode(a, b, false, false, 70, 30);
    EXPECT_EQ(closed.load(), 1);
    EXPECT_FALSE(f.frame);
    EXPECT_FALSE(f.timed);
    EXPECT_EQ(enc.codec(), "h264");
    f = enc.encode(a, b, true, false, 70, 30);
    EXPECT_TRUE(f.frame);
    EXPECT_EQ(f.messages[0][0], 2);
    EXPECT_EQ(enc.codec(), "jpeg");

    // On again without a failure: a new encoder, starting with a key frame.
    f = enc.encode(a, b, false, true, 70, 30);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(f.messages[0][1], 3);
    enc.restart(64, 64);  // a new size closes it
    EXPECT_EQ(closed.load(), 2);
    f = enc.encode(a, b, false, true, 70, 30);
    EXPECT_EQ(made, 3);
  }
  EXPECT_EQ(closed.load(), 3);  // and so does the end of the run
  EXPECT_EQ(keys, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(notes, (std::vector<std::string>{"h264", "jpeg", "h264"}));
}

}  // namespace
}  // namespace zevrin
