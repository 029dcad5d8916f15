/*
 * Checks how mouse, wheel, key and text input is limited, logged and passed to the active
 * platform. The fixture installs a platform that records calls and a ring buffer as the log; a
 * test sends input through an inputState and then compares the recorded calls and the log text.
 * inputState also remembers what is held down, so that releaseAll can send the matching releases.
 * Platform and log output are shared by the whole process, so TearDown has to put them back. A
 * fake clock drives the limit on failure messages.
 */
#include "input/input.h"

#include <gtest/gtest.h>

#include <set>

#include "core/log.h"
#include "core/strings.h"
#include "input/keys.h"
#include "platform/demo.h"
#include "support/expect_ok.h"

namespace zevrin {
namespace {

// Records every input call as text; Key fails for names outside the key
// table as a real platform does.
class RecordingPlatform : public demoPlatform {
 public:
  // One entry per call in order of arrival, with down written as 1 and up as 0, as in "key
  // ShiftLeft 0".
  std::vector<std::string> calls;
  // Returned by the calls once set. They are recorded first, so a failing call can still be seen
  // in calls.
  Error fail;
  Error Key(const std::string& name, bool down) override {
    calls.push_back(cat("key ", name, " ", down));
    // The set error wins over the check of the name. Pause needs its exception because the scan
    // table does not contain it.
    if (!fail.ok()) return fail;
    if (name != "Pause" && !lookupScanKey(name)) return errUnknownKey();
    return {};
  }
  Error MouseButton(int64_t b, bool down) override {
    calls.push_back(cat("button ", b, " ", down));
    return fail;
  }
  Error MouseMove(const Display& d, int64_t x, int64_t y) override {
    calls.push_back(cat("move ", d.Index, " ", x, " ", y));
    return fail;
  }
  Error Wheel(int64_t dx, int64_t dy) override {
    calls.push_back(cat("wheel ", dx, " ", dy));
    return fail;
  }
  Error Text(const std::string& t) override {
    // Keeps the number of code points and not the text, which is what the length test compares.
    calls.push_back(cat("text ", codePoints(t)));
    return fail;
  }
};

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p = std::make_shared<RecordingPlatform>();
    setActivePlatform(p);
    ring = std::make_shared<logRing>();
    // The previous output is kept so that TearDown can restore it; otherwise later tests would log
    // into this test's ring.
    old = logging::output();
    logging::setOutput(ring);
  }
  void TearDown() override {
    logging::setOutput(old);
    setActivePlatform(nullptr);
  }
  std::shared_ptr<RecordingPlatform> p;
  std::shared_ptr<logRing> ring;
  std::shared_ptr<LogSink> old;
  FakeClock clock;
};

TEST(KeyTable, ExactCaseSensitiveNamesAndPauseApart) {
  EXPECT_EQ(scanKeys().size(), 106u);
  std::set<std::string_view> names;
  for (const auto& [n, k] : scanKeys()) names.insert(n);
  // The set is as large as the table, so no name occurs twice.
  EXPECT_EQ(names.size(), 106u);
  // Some keys share a scan code and differ only in the extended flag: Enter and NumpadEnter are
  // both 0x1C.
  struct C {
    const char* name;
    uint16_t scan;
    bool ext;
  } cases[] = {
      {"Escape", 0x01, false},     {"KeyA", 0x1E, false},     {"Enter", 0x1C, false},
      {"NumpadEnter", 0x1C, true}, {"NumLock", 0x45, true},   {"ScrollLock", 0x46, false},
      {"OSLeft", 0x5B, true},      {"MetaRight", 0x5C, true}, {"IntlBackslash", 0x56, false},
      {"ContextMenu", 0x5D, true}, {"F12", 0x58, false}};
  for (const auto& c : cases) {
    const scanKey* k = lookupScanKey(c.name);
    ASSERT_NE(k, nullptr) << c.name;
    EXPECT_EQ(k->scan, c.scan) << c.name;
    EXPECT_EQ(k->ext, c.ext) << c.name;
  }
  for (const char* n : {"keya", "KEYA", "Pause", "", "Key A", "Fn"})
    EXPECT_EQ(lookupScanKey(n), nullptr) << n;
  EXPECT_EQ(errUnknownKey().text(), "nepoznata tipka");
}

// x is held to 0 to W-1 and y to 0 to H-1: on 1920 by 1080, (-5, 10000) becomes (0, 1079).
TEST_F(InputTest, MouseMovesAreClampedToTheDisplay) {
  inputState in(false, clock);
  Display d;
  d.Index = 1;
  d.W = 1920;
  d.H = 1080;
  EXPECT_OK(in.mouseMove(d, -5, 10000));
  EXPECT_OK(in.mouseMove(d, 1919, 1079));
  EXPECT_OK(in.mouseMove(d, 5000, -1));
  // A display of width 0 has no valid x, so the move is dropped without an error and does not
  // appear in calls.
  Display empty;
  empty.W = 0;
  empty.H = 100;
  EXPECT_OK(in.mouseMove(empty, 3, 3));
  EXPECT_EQ(p->calls,
            (std::vector<std::string>{"move 1 0 1079", "move 1 1919 1079", "move 1 1919 0"}));
}

// Each wheel axis is limited to 2400 either way, so 5000 arrives as 2400. Buttons 3 and -1 are
// outside the accepted range: they return success but do not reach the platform, and button 3
// leaves no log line either.
TEST_F(InputTest, WheelAndButtonBounds) {
  // The tests that look for "ulaz:" lines pass true as the first argument.
  inputState in(true, clock);
  EXPECT_OK(in.wheel(0, 5000));
  EXPECT_OK(in.wheel(-5000, 0));
  EXPECT_OK(in.wheel(2400, -2400));
  EXPECT_OK(in.button(3, true));
  EXPECT_OK(in.button(-1, true));
  EXPECT_OK(in.button(1, true));
  EXPECT_EQ(p->calls, (std::vector<std::string>{"wheel 0 2400", "wheel -2400 0", "wheel 2400 -2400",
                                                "button 1 1"}));
  std::string log = ring->bytes();
  // The log has the limited value that was sent on, not the 5000 asked for.
  EXPECT_NE(log.find("ulaz: kotačić dx=0 dy=2400\n"), std::string::npos);
  EXPECT_NE(log.find("ulaz: tipka miša 1 dolje\n"), std::string::npos);
  EXPECT_EQ(log.find("tipka miša 3"), std::string::npos);
}

TEST_F(InputTest, KeyNamesAndTheirRecording) {
  inputState in(true, clock);
  // A name has to be 1 to 32 bytes long. The empty one and the one of 33 bytes sit just outside
  // both ends.
  EXPECT_TRUE(in.key("", true).is(errUnknownKey()));
  EXPECT_TRUE(in.key(std::string(33, 'K'), true).is(errUnknownKey()));
  EXPECT_TRUE(p->calls.empty());  // refused before the platform
  // 32 bytes reach the platform, which does not know the name.
  EXPECT_TRUE(in.key(std::string(32, 'K'), false).is(errUnknownKey()));
  EXPECT_EQ(p->calls.size(), 1u);
  p->calls.clear();
  EXPECT_OK(in.key("Pause", true));
  EXPECT_TRUE(in.key("keya", true).is(errUnknownKey()));  // case matters; not held
  EXPECT_OK(in.key("ShiftLeft", true));
  EXPECT_OK(in.key("ShiftLeft", false));
  std::string log = ring->bytes();
  EXPECT_NE(log.find("ulaz: tipka keya dolje\n"), std::string::npos);
  EXPECT_NE(log.find("ulaz: nepoznata tipka \"keya\"\n"), std::string::npos);
  EXPECT_NE(log.find("ulaz: tipka ShiftLeft gore\n"), std::string::npos);
  // The name refused for its length is not written to the log, so a sender cannot fill it with
  // long names.
  EXPECT_EQ(log.find(std::string(33, 'K')), std::string::npos);

  p->calls.clear();
  in.releaseAll();
  std::set<std::string> released(p->calls.begin(), p->calls.end());
  // Pause is the one key still down: keya was refused by the platform and so never held, and
  // ShiftLeft was already released.
  EXPECT_EQ(released, (std::set<std::string>{"key Pause 0"}));
}

// Only names of the key table (and Pause) are held: a technician who sends
// ever new names down makes the held state neither grow nor the release's
// log line long.
TEST_F(InputTest, UnknownKeyNamesAreNotHeld) {
  inputState in(false, clock);
  for (int i = 0; i < 5000; ++i)
    EXPECT_TRUE(in.key("Nepoznata" + std::to_string(i), true).is(errUnknownKey()));
  EXPECT_OK(in.key("ShiftLeft", true));
  p->calls.clear();
  in.releaseAll();
  // After 5000 refused names the release sends a single call, for the one key that was accepted.
  EXPECT_EQ(p->calls, std::vector<std::string>{"key ShiftLeft 0"});
  EXPECT_NE(ring->bytes().find("Otpuštene zaglavljene tipke: [ShiftLeft], tipke miša: []\n"),
            std::string::npos)
      << ring->bytes().substr(0, 300);
}

TEST_F(InputTest, ReleaseAllReleasesHeldKeysAndButtonsOnce) {
  inputState in(false, clock);
  // With nothing held, releaseAll neither calls the platform nor writes a log line.
  in.releaseAll();
  EXPECT_TRUE(p->calls.empty());
  EXPECT_EQ(ring->bytes(), "");

  EXPECT_OK(in.key("ShiftLeft", true));
  EXPECT_OK(in.button(2, true));
  EXPECT_OK(in.button(0, true));
  // Button 0 is released here, so the release below must not send it again.
  EXPECT_OK(in.button(0, false));
  p->calls.clear();
  p->fail = Error::make("x");  // errors are ignored
  in.releaseAll();
  EXPECT_EQ(p->calls, (std::vector<std::string>{"key ShiftLeft 0", "button 2 0"}));
  EXPECT_NE(ring->bytes().find("Otpuštene zaglavljene tipke: [ShiftLeft], tipke miša: [2]\n"),
            std::string::npos)
      << ring->bytes();
  p->calls.clear();
  // The held state is emptied even though each release failed, so a second call has nothing left
  // to send.
  in.releaseAll();
  EXPECT_TRUE(p->calls.empty());

  p->fail = {};
  EXPECT_OK(in.key("KeyA", true));
  EXPECT_OK(in.key("ControlLeft", true));
  EXPECT_OK(in.button(1, true));
  EXPECT_OK(in.button(2, true));
  in.releaseAll();
  std::string log = ring->bytes();
  // The order of held keys is not fixed, so both are accepted, while the buttons are expected in
  // rising order.
  bool either = log.find("tipke: [KeyA ControlLeft], tipke miša: [1 2]\n") != std::string::npos ||
                log.find("tipke: [ControlLeft KeyA], tipke miša: [1 2]\n") != std::string::npos;
  EXPECT_TRUE(either) << log;
}

TEST_F(InputTest, TextIsBoundedInCodePoints) {
  inputState in(true, clock);
  std::string s;
  // Alternates one-byte and two-byte characters, 10001 in all and 15001 bytes. A limit counted in
  // bytes would keep about 6700 characters instead of the expected 10000.
  for (int i = 0; i < 10001; i++) s += (i % 2) ? "ž" : "a";
  EXPECT_OK(in.text(s));
  EXPECT_OK(in.text(""));
  EXPECT_EQ(p->calls, (std::vector<std::string>{"text 10000", "text 0"}));
  // The log gives the length and not the text, which may be private.
  EXPECT_NE(ring->bytes().find("ulaz: tekst (10000 znakova)\n"), std::string::npos);
}

// The failures come at 0, 3, 6 and 11 seconds. The one at 3 is dropped and does not restart the
// wait: the one at 6 is measured from 0 and logged. The one at 11 is exactly 5 seconds after that,
// and more than 5 are needed.
TEST_F(InputTest, FailuresAreLoggedAtMostEveryFiveSeconds) {
  inputState in(false, clock);
  in.logErr(Error::make("prvi"));
  clock.advance(std::chrono::seconds(3));
  in.logErr(Error::make("drugi"));
  clock.advance(std::chrono::seconds(3));
  in.logErr(Error::make("treći"));
  clock.advance(std::chrono::seconds(5));
  in.logErr(Error::make("četvrti"));  // exactly 5 s: dropped
  std::string log = ring->bytes();
  EXPECT_NE(log.find("Ulaz nije uspio: prvi\n"), std::string::npos);
  EXPECT_EQ(log.find("drugi"), std::string::npos);
  EXPECT_NE(log.find("Ulaz nije uspio: treći\n"), std::string::npos);
  EXPECT_EQ(log.find("četvrti"), std::string::npos);
}

TEST_F(InputTest, DemoPlatformRecordsWhatThePictureShows) {
  auto demo = std::make_shared<demoPlatform>();
  // inputState is given no platform and goes to the active one, so the demo has to replace the
  // fixture's recorder.
  setActivePlatform(demo);
  inputState in(false, clock);
  Display d;
  d.Index = 1;
  d.W = 800;
  d.H = 600;
  EXPECT_OK(in.mouseMove(d, 900, 20));
  EXPECT_OK(in.key("KeyA", true));
  EXPECT_OK(in.key("KeyA", false));
  EXPECT_OK(in.wheel(7, 3000));
  EXPECT_OK(in.text("čaj"));
  EXPECT_OK(in.button(2, true));
  auto s = demo->state();
  EXPECT_EQ(s.mx, 799);
  EXPECT_EQ(s.my, 20);
  EXPECT_EQ(s.mdisp, 1);
  // A press and its release count as one key.
  EXPECT_EQ(s.keys, 1);
  // Only the vertical amount is counted, after the limit: 3000 becomes 2400 and the 7 sideways is
  // left out.
  EXPECT_EQ(s.wheel, 2400);
  // "čaj" is three code points but four bytes.
  EXPECT_EQ(s.text, 3);
  EXPECT_TRUE(s.buttons[2]);
  in.releaseAll();
  EXPECT_FALSE(demo->state().buttons[2]);
}

}  // namespace
}  // namespace zevrin
