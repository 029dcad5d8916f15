/*
 * Drives a demo platform that paints its own screens and checks what comes back by three routes:
 * returned values, text in a log ring and single pixels of captured pictures. Keys, wheel, text,
 * buttons and pointer moves build up state inside the platform, and a later capture draws it, so
 * input has to come before the capture that should show it. The fixture sends the global log
 * output to a ring for the length of one test. Time comes from a fake clock or a fixed elapsed
 * value, which makes the moving parts of a picture exact. The JSON form of displays and the
 * matching of shared errors are checked without the fixture.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <array>

#include "core/log.h"
#include "platform/demo.h"
#include "support/expect_ok.h"

namespace zevrin {
namespace {

TEST(DisplayJson, KeysAndOptionalFields) {
  Display d;
  d.Index = 1;
  d.X = 1280;
  d.Y = 5;
  d.W = 800;
  d.H = 600;
  d.Name = "DEMO<2>";
  // X and Y are set above but do not appear in the JSON. Modes and changed are left out while
  // empty or false, whereas primary is written even when false.
  EXPECT_EQ(encodeDisplay(d),
            R"({"i":1,"w":800,"h":600,"primary":false,"name":"DEMO\u003c2\u003e"})");
  d.Primary = true;
  d.Modes = {{800, 600}, {640, 480}};
  d.Changed = true;
  EXPECT_EQ(encodeDisplay(d), R"({"i":1,"w":800,"h":600,"primary":true,"name":"DEMO\u003c2\u003e",)"
                              R"("modes":[{"w":800,"h":600},{"w":640,"h":480}],"changed":true})");
  EXPECT_EQ(encodeDisplays({}), "[]");
  Display a;
  a.W = 1;
  a.H = 2;
  EXPECT_EQ(encodeDisplays({a, a}), R"([{"i":0,"w":1,"h":2,"primary":false,"name":""},)"
                                    R"({"i":0,"w":1,"h":2,"primary":false,"name":""}])");
}

TEST(SharedErrors, RecognisedThroughWrapping) {
  EXPECT_EQ(errUnchanged().text(), "ekran se nije promijenio");
  Error w = Error::wrap("snimanje", errUnchanged());
  EXPECT_TRUE(w.is(errUnchanged()));
  EXPECT_FALSE(w.is(errNoFrameYet()));
  // Equal text is not enough for a match: a newly made error with the same words is a different
  // error.
  EXPECT_FALSE(Error::make("ekran se nije promijenio").is(errUnchanged()));
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ring = std::make_shared<logRing>();
    // The old sink has to be read before it is replaced, because TearDown puts it back and later
    // tests would otherwise keep logging into this ring.
    old = logging::output();
    logging::setOutput(ring);
  }
  void TearDown() override { logging::setOutput(old); }
  std::shared_ptr<logRing> ring;
  std::shared_ptr<LogSink> old;
  FakeClock clock;
};

TEST_F(DemoTest, DisplaysFollowSetMode) {
  demoPlatform p(clock.now(), clock);
  auto list = p.Displays();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (Display{0, 0, 0, 1280, 720, true, "DEMO1", {}, false}));
  EXPECT_EQ((*list)[1], (Display{1, 1280, 0, 800, 600, false, "DEMO2", {}, false}));

  EXPECT_OK(p.SetMode((*list)[1], 640, 480));
  EXPECT_NE(ring->bytes().find("DEMO: rezolucija DEMO2 -> 640x480\n"), std::string::npos);
  auto changed = p.Displays();
  EXPECT_EQ((*changed)[1].W, 640);
  EXPECT_EQ((*changed)[1].H, 480);
  EXPECT_EQ((*changed)[1].X, 1280);
  EXPECT_EQ((*changed)[0].W, 1280);

  // An unknown name changes the first display; no check against the offered modes.
  Display other;
  other.Name = "X";
  EXPECT_OK(p.SetMode(other, 333, 222));
  EXPECT_EQ((*p.Displays())[0].W, 333);

  // A size of 0 x 0 brings back the original mode. Both displays were changed, so both are reset
  // before the comparison with the list taken at the start.
  EXPECT_OK(p.SetMode((*list)[1], 0, 0));
  EXPECT_OK(p.SetMode(other, 0, 0));
  EXPECT_EQ(*p.Displays(), *list);
}

TEST_F(DemoTest, ModesByName) {
  demoPlatform p(clock.now(), clock);
  Display d;
  d.Name = "DEMO1";
  EXPECT_EQ(*p.Modes(d), (std::vector<Mode>{{1280, 720}, {1024, 576}, {800, 450}}));
  d.Name = "DEMO2";
  EXPECT_EQ(*p.Modes(d), (std::vector<Mode>{{800, 600}, {640, 480}}));
  // Names are matched with case, and an unknown one gives an empty list, not an error.
  d.Name = "demo1";
  EXPECT_TRUE(p.Modes(d)->empty());
}

TEST_F(DemoTest, TextAndLockAreLogged) {
  demoPlatform p(clock.now(), clock);
  EXPECT_OK(p.Text("žut \"x\"\n"));
  EXPECT_OK(p.Lock());
  std::string log = ring->bytes();
  EXPECT_NE(log.find("demo: primljen tekst \"žut \\\"x\\\"\\n\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DEMO: zaključavanje računala\n"), std::string::npos);
  // The text has 9 bytes because ž takes two; ž, u, t, space, quote, x, quote and newline make 8.
  EXPECT_EQ(p.state().text, 8);  // code points, not bytes
}

TEST_F(DemoTest, CtrlCCopiesTheTextLastTypedAndWritesAreLogged) {
  demoPlatform p(clock.now(), clock);
  auto clip = p.clipboard();
  EXPECT_OK(p.Text("prvi"));
  // The later text replaces the earlier one, so the copy below must not contain "prvi".
  EXPECT_OK(p.Text("Zdravo 😀"));
  // C alone, and with a Control key that is up again, copies nothing.
  for (bool ctrl : {false, true}) {
    if (ctrl) {
      EXPECT_OK(p.Key("ControlRight", true));
      EXPECT_OK(p.Key("ControlRight", false));
    }
    EXPECT_OK(p.Key("KeyC", true));
    EXPECT_OK(p.Key("KeyC", false));
    EXPECT_EQ(clip->text(), "");
  }
  EXPECT_OK(p.Key("ControlLeft", true));
  EXPECT_OK(p.Key("KeyC", true));
  EXPECT_EQ(clip->text(), "Zdravo 😀");
  // 150 x and one č are 151 characters but 152 bytes. The log shows the first 100 and then the
  // full count in characters.
  EXPECT_OK(clip->put(std::string(150, 'x') + "č"));
  std::string log = ring->bytes();
  EXPECT_NE(log.find("DEMO: kopiran tekst \"Zdravo 😀\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DEMO: međuspremnik \"" + std::string(100, 'x') + "\"… (151 znakova)\n"),
            std::string::npos)
      << log;
}

using RGB = std::array<int, 3>;
// Returns the colour without alpha; every read also checks that the pixel is opaque.
RGB px(const Image& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  EXPECT_EQ(p[3], 255) << x << "," << y;
  return {p[0], p[1], p[2]};
}

// The image must have the display's size before the capture. The checks here are non-fatal, since
// gtest's fatal ones need a function that returns void.
Image capture(demoPlatform& p, const Display& d) {
  auto c = p.NewCapturer();
  EXPECT_OK(c);
  Image img(static_cast<int>(d.W), static_cast<int>(d.H));
  EXPECT_OK((*c)->Capture(d, img, false));
  (*c)->Close();
  return img;
}

TEST_F(DemoTest, PictureWithoutInput) {
  demoPlatform p(clock.now(), clock);
  clock.advance(std::chrono::milliseconds(2500));  // block half way, seconds bar half
  Display d = (*p.Displays())[0];                  // 1280 x 720
  Image img = capture(p, d);
  // Background gradient and grid.
  EXPECT_EQ(px(img, 101, 150), (RGB{101 * 255 / 1280, 150 * 255 / 720, 80}));
  // Row 707 is the last one above the seconds bar. Integer division gives red 326145 / 1280 = 254
  // and green 180285 / 720 = 250.
  EXPECT_EQ(px(img, 1279, 719 - 12), (RGB{1279 * 255 / 1280, 707 * 255 / 720, 80}));
  EXPECT_EQ(px(img, 200, 155), (RGB{255, 255, 255}));
  EXPECT_EQ(px(img, 155, 300), (RGB{255, 255, 255}));
  EXPECT_EQ(px(img, 0, 0), (RGB{255, 255, 255}));
  // Moving block: b = (1280 - 80) * 2500 / 4000 = 750, rows 320..400.
  EXPECT_EQ(px(img, 750, 320), (RGB{250, 200, 0}));
  // The block is 80 x 80, so this is its last pixel; the next three probes lie just outside it on
  // the left, on the right and below.
  EXPECT_EQ(px(img, 829, 399), (RGB{250, 200, 0}));
  EXPECT_NE(px(img, 749, 350), (RGB{250, 200, 0}));
  EXPECT_NE(px(img, 830, 350), (RGB{250, 200, 0}));
  EXPECT_NE(px(img, 760, 400), (RGB{250, 200, 0}));
  // Seconds bar: 500 ms of 1000 -> 640 columns of the last 12 rows.
  EXPECT_EQ(px(img, 0, 708), (RGB{0, 200, 255}));
  EXPECT_EQ(px(img, 639, 719), (RGB{0, 200, 255}));
  EXPECT_NE(px(img, 640, 719), (RGB{0, 200, 255}));
  EXPECT_NE(px(img, 5, 707), (RGB{0, 200, 255}));
  // Wheel bar at rest spans 10..210; key and text bars are empty; no buttons or pointer.
  EXPECT_EQ(px(img, 10, 40), (RGB{255, 0, 255}));
  EXPECT_EQ(px(img, 209, 59), (RGB{255, 0, 255}));
  EXPECT_NE(px(img, 210, 50), (RGB{255, 0, 255}));
  EXPECT_NE(px(img, 10, 15), (RGB{0, 255, 0}));
  EXPECT_EQ(px(img, 12, 75), (RGB{12 * 255 / 1280, 75 * 255 / 720, 80}));
  // Button 0 starts 60 columns from the right edge, here at 1220, so this point would be red if
  // the button were down.
  EXPECT_EQ(px(img, 1230, 20), (RGB{1230 * 255 / 1280, 20 * 255 / 720, 80}));
}

TEST_F(DemoTest, PictureShowsInput) {
  demoPlatform p(clock.now(), clock);
  // At 0 ms the block stands at column 0 and the seconds bar has no width, so neither covers the
  // points probed below.
  p.fixElapsedMs(0);
  auto list = *p.Displays();
  for (int i = 0; i < 3; i++) EXPECT_OK(p.Key("KeyA", true));
  EXPECT_OK(p.Key("KeyA", false));            // key-up counts nothing
  EXPECT_OK(p.Wheel(1000, -1200));            // c = -100, clamped to -50: the bar vanishes
  // The total is kept unclamped: -1200 + 1235 = 35, and 35 / 12 = 2. Each step is worth 4 columns,
  // so the bar is 200 + 2 * 4 = 208 wide.
  EXPECT_OK(p.Wheel(0, 1200 + 2 * 12 + 11));  // total 35 -> c = 2
  EXPECT_OK(p.Text("abc"));
  EXPECT_OK(p.MouseButton(0, true));
  EXPECT_OK(p.MouseButton(2, true));
  EXPECT_OK(p.MouseButton(2, false));
  EXPECT_OK(p.MouseButton(1, true));
  EXPECT_OK(p.MouseMove(list[1], 400, 300));

  Image img = capture(p, list[1]);  // 800 x 600, blue 120
  EXPECT_EQ(px(img, 10, 10), (RGB{0, 255, 0}));
  EXPECT_EQ(px(img, 33, 29), (RGB{0, 255, 0}));  // 3 keys: 10..34
  EXPECT_NE(px(img, 34, 20), (RGB{0, 255, 0}));
  EXPECT_EQ(px(img, 217, 50), (RGB{255, 0, 255}));  // 10..218
  EXPECT_NE(px(img, 218, 50), (RGB{255, 0, 255}));
  EXPECT_EQ(px(img, 21, 89), (RGB{255, 255, 255}));  // 3 code points: 10..22
  EXPECT_EQ(px(img, 22, 80), (RGB{22 * 255 / 800, 80 * 255 / 600, 120}));
  // Button 0 at 740..790, button 1 at 680..730, button 2 released.
  EXPECT_EQ(px(img, 740, 10), (RGB{255, 0, 0}));
  // Button n starts at 800 - 60 * (n + 1) and is 50 wide, which leaves gaps of 10; column 735 is
  // in one, and 650 is where button 2 would be.
  EXPECT_EQ(px(img, 789, 59), (RGB{255, 0, 0}));
  EXPECT_NE(px(img, 790, 30), (RGB{255, 0, 0}));
  EXPECT_EQ(px(img, 680, 30), (RGB{255, 0, 0}));
  EXPECT_NE(px(img, 735, 30), (RGB{255, 0, 0}));
  EXPECT_NE(px(img, 650, 30), (RGB{255, 0, 0}));
  // Pointer cross at (400, 300).
  EXPECT_EQ(px(img, 385, 299), (RGB{0, 0, 0}));
  // The arms reach 15 pixels from the centre and are 3 thick, so 385..415 is black along rows
  // 299..301.
  EXPECT_EQ(px(img, 415, 301), (RGB{0, 0, 0}));
  EXPECT_EQ(px(img, 399, 285), (RGB{0, 0, 0}));
  EXPECT_EQ(px(img, 401, 315), (RGB{0, 0, 0}));
  EXPECT_NE(px(img, 384, 300), (RGB{0, 0, 0}));
  EXPECT_NE(px(img, 416, 300), (RGB{0, 0, 0}));
  EXPECT_NE(px(img, 405, 305), (RGB{0, 0, 0}));

  // The pointer belongs to DEMO2 only; DEMO1 has the same input bars.
  Image first = capture(p, list[0]);
  for (int y = 280; y < 320; y++)
    for (int x = 380; x < 420; x++) ASSERT_NE(px(first, x, y), (RGB{0, 0, 0})) << x << "," << y;
  EXPECT_EQ(px(first, 33, 29), (RGB{0, 255, 0}));
}

TEST_F(DemoTest, DrawingStaysInsideSmallAndClippedPictures) {
  demoPlatform p(clock.now(), clock);
  p.fixElapsedMs(3999);
  Display d;
  d.W = 50;
  d.H = 30;
  EXPECT_OK(p.MouseMove(d, 0, 0));  // pointer cut at the corner
  // At 8 columns a press the bar would be 1600 wide, so it has to be cut at the picture's edge.
  for (int i = 0; i < 200; i++) EXPECT_OK(p.Key("KeyA", true));
  EXPECT_OK(p.MouseButton(0, true));
  Image img = capture(p, d);
  EXPECT_EQ(px(img, 0, 0), (RGB{0, 0, 0}));
  // The button would start at 50 - 60 = -10, which leaves columns 0..39 visible.
  EXPECT_EQ(px(img, 39, 29), (RGB{255, 0, 0}));  // button 0 at 0..40 over the key bar
  EXPECT_EQ(px(img, 49, 29), (RGB{0, 255, 0}));  // key bar over the seconds bar
  EXPECT_EQ(px(img, 49, 18), (RGB{0, 255, 0}));
}

}  // namespace
}  // namespace zevrin
