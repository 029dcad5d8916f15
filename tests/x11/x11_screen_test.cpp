// Monitors, modes, mode changes and screen capture against a private Xvfb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// X11 defines macros (None, Bool, Status) that must come after GoogleTest.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_platform.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"
#include "x11/xvfb.h"

namespace zevrin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Xvfb;

class X11Screen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new Xvfb;
    ASSERT_TRUE(server->start(1920, 1080)) << "Xvfb did not start";
    setenv("DISPLAY", server->name().c_str(), 1);
    keeper = XOpenDisplay(server->name().c_str());
    ASSERT_NE(keeper, nullptr);
    // Modes created by a client live as long as its connection: this one
    // stays open for the whole suite.
    XRRScreenResources* res = XRRGetScreenResources(keeper, DefaultRootWindow(keeper));
    output = res->outputs[0];
    XRRFreeScreenResources(res);
    addMode(1280, 720, "1280x720", 74250000);
    addMode(1280, 720, "1280x720_50", 61875000);  // the same size at another rate
    addMode(1024, 768, "1024x768", 65000000);
    addMode(800, 600, "800x600", 40000000);
    addMode(640, 480, "640x480", 25175000);
    addMode(900, 1000, "900x1000", 74250000);  // portrait
    XSync(keeper, False);
    win = testing::coverScreen(keeper);
    testing::drawPattern(keeper, win, 1920, 1080);
  }

  static void TearDownTestSuite() {
    if (keeper) XCloseDisplay(keeper);
    keeper = nullptr;
    delete server;
    server = nullptr;
  }

  static void addMode(int w, int h, const char* name, unsigned long clock) {
    XRRModeInfo m{};
    m.width = unsigned(w);
    m.height = unsigned(h);
    m.dotClock = clock;
    m.hSyncStart = unsigned(w + 16);
    m.hSyncEnd = unsigned(w + 32);
    m.hTotal = unsigned(w + 160);
    m.vSyncStart = unsigned(h + 3);
    m.vSyncEnd = unsigned(h + 8);
    m.vTotal = unsigned(h + 30);
    m.name = const_cast<char*>(name);
    m.nameLength = unsigned(strlen(name));
    RRMode id = XRRCreateMode(keeper, DefaultRootWindow(keeper), &m);
    XRRAddOutputMode(keeper, output, id);
    modeIds()[name] = id;
  }

  static std::map<std::string, RRMode>& modeIds() {
    static std::map<std::string, RRMode> ids;
    return ids;
  }

  // A mode change as the user makes it, past the agent: the screen grows
  // to hold the new mode, then fits it.
  static void userSetMode(const std::string& name) {
    ::Window root = DefaultRootWindow(keeper);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(keeper, root);
    XRROutputInfo* oi = XRRGetOutputInfo(keeper, res, output);
    unsigned w = 1920, h = 1080;
    RRMode id = name == "1920x1080" ? 0 : modeIds().at(name);
    for (int i = 0; i < res->nmode; ++i) {
      std::string n(res->modes[i].name, res->modes[i].nameLength);
      if (id ? res->modes[i].id == id : n == name) {
        id = res->modes[i].id;
        w = res->modes[i].width;
        h = res->modes[i].height;
      }
    }
    auto mm = [](unsigned px) { return int(px * 25.4 / 96 + 0.5); };
    XGrabServer(keeper);
    XRRSetScreenSize(keeper, root, 1920, 1080, mm(1920), mm(1080));
    XRRSetCrtcConfig(keeper, res, oi->crtc, CurrentTime, 0, 0, id, RR_Rotate_0, &output, 1);
    XRRSetScreenSize(keeper, root, int(w), int(h), mm(w), mm(h));
    XUngrabServer(keeper);
    XSync(keeper, False);
    XRRFreeOutputInfo(oi);
    XRRFreeScreenResources(res);
  }

  // The output offers the mode or, as after its monitor went, no longer.
  static void offerMode(const std::string& name, bool offered) {
    if (offered)
      XRRAddOutputMode(keeper, output, modeIds().at(name));
    else
      XRRDeleteOutputMode(keeper, output, modeIds().at(name));
    XSync(keeper, False);
  }

  void SetUp() override {
    ring = std::make_shared<logRing>();
    savedLog = logging::output();
    logging::setOutput(ring);
    tmp = std::make_unique<testsupport::TempDir>("x11");
    dir = tmp->path();
  }

  void TearDown() override {
    logging::setOutput(savedLog);
    tmp.reset();
  }

  std::shared_ptr<platform> makePlatform() {
    auto p = newX11Platform(dir.string());
    EXPECT_OK(p->Init()) << "Init";
    return p;
  }

  static Display screenDisplay() {
    Display d;
    d.W = 1920;
    d.H = 1080;
    d.Primary = true;
    d.Name = "screen";
    return d;
  }

  // Pixels of img that differ from the pattern at (x0 + x, y0 + y).
  static int patternMismatches(const Image& img, int x0, int y0) {
    int bad = 0;
    for (int y = 0; y < img.H; ++y)
      for (int x = 0; x < img.W; ++x) {
        uint32_t want = testing::patternPixel(x0 + x, y0 + y);
        const uint8_t* p = img.at(x, y);
        if (p[0] != ((want >> 16) & 0xFF) || p[1] != ((want >> 8) & 0xFF) ||
            p[2] != (want & 0xFF) || p[3] != 255)
          ++bad;
      }
    return bad;
  }

  static Xvfb* server;
  static ::Display* keeper;
  static RROutput output;
  static Window win;
  std::shared_ptr<logRing> ring;
  std::shared_ptr<LogSink> savedLog;
  std::unique_ptr<testsupport::TempDir> tmp;
  std::filesystem::path dir;
};

Xvfb* X11Screen::server = nullptr;
::Display* X11Screen::keeper = nullptr;
RROutput X11Screen::output = 0;
Window X11Screen::win = 0;

TEST_F(X11Screen, DisplaysAndModesAsTheServerReportsThem) {
  auto p = makePlatform();
  auto list = p->Displays();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], screenDisplay());

  // 640x480 is too small, 900x1000 portrait, the 50 Hz 1280x720 a duplicate.
  auto modes = p->Modes((*list)[0]);
  ASSERT_OK(modes);
  EXPECT_EQ(*modes, (std::vector<Mode>{{1920, 1080}, {1280, 720}, {1024, 768}, {800, 600}}));

  Display unknown = screenDisplay();
  unknown.Name = "HDMI-9";
  auto bad = p->Modes(unknown);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "XRRGetOutputInfo HDMI-9 nije uspio");
}

// Two monitors side by side: the order is by position, and both capture
// paths copy exactly the monitor's part of the screen.
TEST_F(X11Screen, CapturesEachMonitorPixelExactOnBothPaths) {
  XRRMonitorInfo* right = XRRAllocateMonitor(keeper, 0);
  right->name = XInternAtom(keeper, "DESNI", False);
  right->x = 1200;
  right->y = 100;
  right->width = 720;
  right->height = 980;
  right->mwidth = 190;
  right->mheight = 260;
  XRRSetMonitor(keeper, DefaultRootWindow(keeper), right);
  XRRMonitorInfo* left = XRRAllocateMonitor(keeper, 1);
  left->name = XInternAtom(keeper, "LIJEVI", False);
  left->width = 1200;
  left->height = 1080;
  left->mwidth = 320;
  left->mheight = 290;
  left->outputs[0] = output;
  XRRSetMonitor(keeper, DefaultRootWindow(keeper), left);
  XSync(keeper, False);

  auto p = makePlatform();
  auto list = p->Displays();
  XRRDeleteMonitor(keeper, DefaultRootWindow(keeper), right->name);
  XRRDeleteMonitor(keeper, DefaultRootWindow(keeper), left->name);
  XRRFreeMonitors(right);
  XRRFreeMonitors(left);
  XSync(keeper, False);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "screen");  // named by its output
  EXPECT_EQ((*list)[1].Name, "DESNI");   // no output: its own name
  EXPECT_EQ((*list)[1].Index, 1);
  EXPECT_EQ((*list)[1].X, 1200);
  EXPECT_EQ((*list)[1].Y, 100);

  for (bool plain : {false, true}) {
    x11::X11Capturer cap(server->name(), plain);
    for (const Display& d : *list) {
      Image img(int(d.W), int(d.H));
      ASSERT_OK(cap.Capture(d, img, false)) << d.Name;
      EXPECT_EQ(patternMismatches(img, int(d.X), int(d.Y)), 0) << d.Name << " plain " << plain;
    }
    EXPECT_EQ(cap.Method(), plain ? "XGetImage" : "XShm");
    cap.Close();
  }
}

TEST_F(X11Screen, FastPathReportsUnchangedUntilTheMonitorIsDrawnOn) {
  Display d = screenDisplay();
  d.X = 960;
  d.W = 960;
  x11::X11Capturer cap(server->name(), false);
  Image img(int(d.W), int(d.H));
  ASSERT_OK(cap.Capture(d, img, false));
  EXPECT_TRUE(cap.Capture(d, img, false).is(errUnchanged()));

  img.resize(int(d.W), int(d.H));  // all zero
  ASSERT_OK(cap.Capture(d, img, true)) << "force copies the last picture";
  EXPECT_EQ(patternMismatches(img, 960, 0), 0);

  // Drawing beside the monitor changes nothing for it.
  testing::fillRect(keeper, win, 100, 100, 50, 50, 0x123456);
  EXPECT_TRUE(cap.Capture(d, img, false).is(errUnchanged()));

  testing::fillRect(keeper, win, 1000, 10, 4, 3, 0xFF8000);
  Error e;
  for (int i = 0; i < 100 && (e = cap.Capture(d, img, false)).is(errUnchanged()); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_OK(e);
  const uint8_t* px = img.at(40, 10);
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{0xFF, 0x80, 0x00, 0xFF}));
  EXPECT_TRUE(cap.Capture(d, img, false).is(errUnchanged()));
  EXPECT_EQ(cap.Method(), "XShm");
  testing::drawPattern(keeper, win, 1920, 1080);
}

TEST_F(X11Screen, CaptureEnvironmentSelectsThePlainPathAnyCase) {
  auto p = makePlatform();
  Display d = screenDisplay();
  Image img(1920, 1080);
  setenv("ZEVRIN_CAPTURE", "GdI", 1);
  auto plain = p->NewCapturer();
  unsetenv("ZEVRIN_CAPTURE");
  ASSERT_OK(plain);
  ASSERT_OK((*plain)->Capture(d, img, false));
  EXPECT_OK((*plain)->Capture(d, img, false)) << "the plain path always copies";
  EXPECT_EQ((*plain)->Method(), "XGetImage");
  EXPECT_THAT(ring->bytes(), HasSubstr("Snimanje ekrana: XGetImage\n"));
  (*plain)->Close();

  setenv("ZEVRIN_CAPTURE", "dxgi", 1);
  auto fast = p->NewCapturer();
  unsetenv("ZEVRIN_CAPTURE");
  ASSERT_OK((*fast)->Capture(d, img, false));
  EXPECT_THAT(ring->bytes(), HasSubstr("Snimanje ekrana: XShm\n"));
}

// A monitor the fast path cannot take waits 30 s before the next attempt,
// served by the plain path meanwhile; one of zero size fails outright.
TEST_F(X11Screen, FastPathFailureFallsBackAndRetriesLater) {
  FakeClock clock;
  x11::X11Capturer cap(server->name(), false, clock);
  Display zero = screenDisplay();
  zero.W = 0;
  Image img;
  Error e = cap.Capture(zero, img, false);
  EXPECT_EQ(e.text(), "neispravna veličina monitora 0x1080");

  Display d = screenDisplay();
  img.resize(1920, 1080);
  ASSERT_OK(cap.Capture(d, img, false));
  EXPECT_EQ(cap.Method(), "XGetImage");
  EXPECT_THAT(
      ring->bytes(),
      HasSubstr("Snimanje ekrana: XGetImage (XShm: monitor 0x1080 nije prikladan za XShm)"));
  clock.advance(29s);
  ASSERT_OK(cap.Capture(d, img, false));
  EXPECT_EQ(cap.Method(), "XGetImage");
  clock.advance(1s);
  ASSERT_OK(cap.Capture(d, img, false));
  EXPECT_EQ(cap.Method(), "XShm");
  EXPECT_EQ(patternMismatches(img, 0, 0), 0);
}

// A fast path that gives up before it has a segment of its own removes no
// other segment (in a fresh IPC namespace the first one has id 0).
TEST_F(X11Screen, FailedFastPathLeavesOtherSharedMemoryAlone) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWIPC) != 0) _exit(2);
    const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0) _exit(3);
    {
      x11::X11Capturer cap(server->name(), false);
      Display zero = screenDisplay();
      zero.W = 0;
      Image img;
      if (cap.Capture(zero, img, false).ok()) _exit(4);
    }
    shmid_ds st;
    const bool kept = shmctl(id, IPC_STAT, &st) == 0;
    shmctl(id, IPC_RMID, nullptr);
    _exit(kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no IPC namespace of its own";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the segment was removed";
}

TEST_F(X11Screen, ModeChangeAndRestore) {
  auto p = makePlatform();
  Display d = screenDisplay();
  const std::string file = (dir / x11::kOriginalModesFile).string();

  EXPECT_OK(p->SetMode(d, 0, 0)) << "nothing to restore";
  EXPECT_EQ(p->SetMode(d, 1000, 1000).text(), "monitor ne prihvaća 1000x1000 (kod 8)");
  EXPECT_FALSE(std::filesystem::exists(file));

  // The fast path notices that the screen changed and tries again at once
  // with the new monitor record.
  FakeClock clock;
  x11::X11Capturer cap(server->name(), false, clock);
  Image img(1920, 1080);
  ASSERT_OK(cap.Capture(d, img, false));

  ASSERT_OK(p->SetMode(d, 1280, 720));
  auto list = p->Displays();
  ASSERT_OK(list);
  EXPECT_EQ((*list)[0].W, 1280);
  EXPECT_EQ((*list)[0].H, 720);
  auto saved = readFile(file);
  ASSERT_OK(saved);
  // The mode from before, and the one that the agent set.
  auto record = [](const char* to, int w, int h) {
    return "{\n  \"outputs\": {\n    \"screen\": {\n      \"changedTo\": {\n        \"h\": " +
           std::to_string(h) + ",\n        \"mode\": \"" + to +
           "\",\n        \"w\": " + std::to_string(w) +
           "\n      },\n      \"h\": 1080,\n      \"mode\": \"1920x1080\",\n      \"w\": "
           "1920\n    }\n  }\n}\n";
  };
  EXPECT_EQ(*saved, record("1280x720", 1280, 720));

  EXPECT_FALSE(cap.Capture(d, img, false).ok()) << "old record, plain path: outside the screen";
  Display small = (*list)[0];
  img.resize(1280, 720);
  ASSERT_OK(cap.Capture(small, img, false));
  EXPECT_EQ(cap.Method(), "XShm");
  EXPECT_EQ(patternMismatches(img, 0, 0), 0);
  cap.Close();

  // A second change keeps the mode from before the first.
  ASSERT_OK(p->SetMode(d, 1024, 768));
  EXPECT_EQ(*readFile(file), record("1024x768", 1024, 768));

  ASSERT_OK(p->SetMode(d, 0, 0));
  list = p->Displays();
  EXPECT_EQ((*list)[0], screenDisplay());
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A restore returns to the size that the user chose last, whatever happened
// to the remembered one: a restore that failed because the mode had gone
// (its monitor unplugged and plugged in again) leaves nothing behind that
// sends a later restore to an old size or makes it fail, and a size that the
// user chose while the technician's was shown is the one that stays.
TEST_F(X11Screen, RestoreReturnsToTheSizeTheUserChoseLast) {
  enum Kind { User, Agent, Restore, Remove, Add };
  struct Step {
    Kind kind;
    std::string mode;  // "" for a restore
    bool fails = false;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string after;  // the size shown at the end
  };
  const Case cases[] = {
      {"failed restore, the mode comes back, the user picks another",
       {{User, "1024x768"},
        {Agent, "1280x720"},
        {Remove, "1024x768"},
        {Restore, "", true},
        {Add, "1024x768"},
        {User, "800x600"},
        {Agent, "1280x720"},
        {Restore, ""}},
       "800x600"},
      {"failed restore, the mode stays away, the user picks another",
       {{User, "1024x768"},
        {Agent, "1280x720"},
        {Remove, "1024x768"},
        {Restore, "", true},
        {User, "800x600"},
        {Agent, "1280x720"},
        {Restore, ""}},
       "800x600"},
      {"failed restore, the mode comes back, the next session changes it again",
       {{User, "1024x768"},
        {Agent, "1280x720"},
        {Remove, "1024x768"},
        {Restore, "", true},
        {Add, "1024x768"},
        {Agent, "800x600"},
        {Restore, ""}},
       "1024x768"},
      {"the user changes the size while the technician's is shown",
       {{User, "1024x768"}, {Agent, "1280x720"}, {User, "800x600"}, {Restore, ""}},
       "800x600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = makePlatform();
    Display d = screenDisplay();
    std::set<std::string> removed;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case User:
          userSetMode(s.mode);
          break;
        case Remove:
          offerMode(s.mode, false);
          removed.insert(s.mode);
          break;
        case Add:
          offerMode(s.mode, true);
          removed.erase(s.mode);
          break;
        case Agent:
        case Restore: {
          Mode m;  // 0 x 0: restore
          if (s.kind == Agent) {
            size_t x = s.mode.find('x');
            m = {std::stoll(s.mode.substr(0, x)), std::stoll(s.mode.substr(x + 1))};
          }
          Error e = p->SetMode(d, m.W, m.H);
          EXPECT_EQ(e.ok(), !s.fails) << (s.mode.empty() ? "restore" : s.mode) << ": " << e.text();
          break;
        }
      }
    }
    auto list = p->Displays();
    ASSERT_OK(list);
    EXPECT_EQ(std::to_string((*list)[0].W) + "x" + std::to_string((*list)[0].H), c.after);

    for (const std::string& m : removed) offerMode(m, true);
    userSetMode("1920x1080");
    std::filesystem::remove(dir / x11::kOriginalModesFile);
  }
}

// An agent killed with a changed mode: the next one restores from the file.
TEST_F(X11Screen, RestoreAfterTheAgentWasKilled) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::vector<std::string> argv = {"/proc/self/exe",
                                   "--gtest_filter=X11Child.DISABLED_ChangeModeAndWait",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  setenv("ZEVRIN_X11_CHILD_DIR", dir.c_str(), 1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  unsetenv("ZEVRIN_X11_CHILD_DIR");
  close(out[1]);
  std::string seen;
  char buf[256];
  ssize_t n;
  while (seen.find("MODE-CHANGED") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
    seen.append(buf, size_t(n));
  close(out[0]);
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_THAT(seen, HasSubstr("MODE-CHANGED"));

  auto p = makePlatform();
  auto list = p->Displays();
  ASSERT_OK(list);
  EXPECT_EQ((*list)[0].W, 1024);
  ASSERT_OK(p->SetMode((*list)[0], 0, 0));
  list = p->Displays();
  EXPECT_EQ((*list)[0], screenDisplay());

  // The record of an agent from before the agent's own mode was noted in it.
  userSetMode("1024x768");
  ASSERT_OK(
      writeFileAtomic((dir / x11::kOriginalModesFile).string(),
                      R"({"outputs": {"screen": {"h": 1080, "mode": "1920x1080", "w": 1920}}})"));
  ASSERT_OK(p->SetMode((*list)[0], 0, 0));
  list = p->Displays();
  EXPECT_EQ((*list)[0], screenDisplay());
}

// Run by RestoreAfterTheAgentWasKilled in a process of its own.
TEST(X11Child, DISABLED_ChangeModeAndWait) {
  const char* dir = std::getenv("ZEVRIN_X11_CHILD_DIR");
  if (!dir) GTEST_SKIP();
  auto p = newX11Platform(dir);
  ASSERT_OK(p->Init());
  auto list = p->Displays();
  ASSERT_OK(list);
  ASSERT_OK(p->SetMode((*list)[0], 1024, 768));
  printf("MODE-CHANGED\n");
  fflush(stdout);
  pause();
}

// Colour bits per channel of a mask, and the difference that rounding to
// them allows between a colour and what comes back: none with 8 bits or
// more, half a step (plus one for the rounding on the way back) below.
int maskBits(unsigned long mask) {
  return __builtin_popcountl(mask);
}
int tolerance(unsigned long mask) {
  int bits = maskBits(mask);
  return bits >= 8 ? 0 : 255 / ((1 << bits) - 1) / 2 + 1;
}

// Pixels of img that differ from want(x, y) by more than the masks allow;
// black and white must come back exactly.
template <class Want>
int colourMismatches(const Image& img, unsigned long r, unsigned long g, unsigned long b,
                     Want want) {
  int bad = 0;
  for (int y = 0; y < img.H; ++y)
    for (int x = 0; x < img.W; ++x) {
      uint32_t rgb = want(x, y);
      const uint8_t* p = img.at(x, y);
      const int c[3] = {int(rgb >> 16) & 0xFF, int(rgb >> 8) & 0xFF, int(rgb) & 0xFF};
      const int tol[3] = {tolerance(r), tolerance(g), tolerance(b)};
      bool exact = rgb == 0 || rgb == 0xFFFFFF;
      for (int i = 0; i < 3; ++i)
        if (std::abs(p[i] - c[i]) > (exact ? 0 : tol[i])) {
          ++bad;
          break;
        }
      if (p[3] != 255) ++bad;
    }
  return bad;
}

// The pattern with a black and a white band across it.
uint32_t bandedPattern(int x, int y) {
  if (y >= 10 && y < 20) return 0x000000;
  if (y >= 20 && y < 30) return 0xFFFFFF;
  return testing::patternPixel(x, y);
}

// Screens of 16 bits per pixel (5-6-5 and 5-5-5) and of 32 bits with ten
// bits per colour are captured on both paths, as near as their bits allow.
TEST(X11Formats, CapturesScreensOfEveryDepthOnBothPaths) {
  for (int depth : {15, 16, 24, 30}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    Xvfb server;
    ASSERT_TRUE(server.start(320, 200, -1, depth)) << "Xvfb did not start";
    ::Display* dpy = XOpenDisplay(server.name().c_str());
    ASSERT_NE(dpy, nullptr);
    Window win = testing::coverScreen(dpy);
    testing::drawPattern(dpy, win, 320, 200);
    testing::fillRect(dpy, win, 0, 10, 320, 10, 0x000000);
    testing::fillRect(dpy, win, 0, 20, 320, 10, 0xFFFFFF);
    const Visual* v = DefaultVisual(dpy, DefaultScreen(dpy));
    Display d;
    d.W = 320;
    d.H = 200;
    d.Primary = true;
    d.Name = "screen";
    for (bool plain : {false, true}) {
      x11::X11Capturer cap(server.name(), plain);
      Image img(320, 200);
      ASSERT_OK(cap.Capture(d, img, false)) << "plain " << plain;
      EXPECT_EQ(cap.Method(), plain ? "XGetImage" : "XShm");
      EXPECT_EQ(colourMismatches(img, v->red_mask, v->green_mask, v->blue_mask, bandedPattern), 0)
          << "plain " << plain;
      cap.Close();
    }
    XCloseDisplay(dpy);
  }
}

// Formats that X servers use and Xvfb does not offer: 24 bits per pixel,
// the most significant byte first, and red in the low bits. The images are
// built and filled by Xlib with these masks and byte orders.
TEST(X11Formats, ConvertsImagesThroughTheirMasksInEitherByteOrder) {
  struct Case {
    const char* what;
    int bitsPerPixel, depth, byteOrder;
    unsigned long red, green, blue;
  };
  const Case cases[] = {
      {"24 bpp, LSB first", 24, 24, LSBFirst, 0xFF0000, 0xFF00, 0xFF},
      {"24 bpp, MSB first", 24, 24, MSBFirst, 0xFF0000, 0xFF00, 0xFF},
      {"32 bpp, MSB first", 32, 24, MSBFirst, 0xFF0000, 0xFF00, 0xFF},
      {"32 bpp, red low", 32, 24, LSBFirst, 0xFF, 0xFF00, 0xFF0000},
      {"16 bpp 5-6-5, MSB first", 16, 16, MSBFirst, 0xF800, 0x7E0, 0x1F},
      {"16 bpp 5-5-5, MSB first", 16, 15, MSBFirst, 0x7C00, 0x3E0, 0x1F},
      {"32 bpp, 10 bits, MSB first", 32, 30, MSBFirst, 0x3FF00000, 0xFFC00, 0x3FF},
  };
  constexpr int kW = 37, kH = 31;  // odd sizes: rows padded
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XImage xi{};
    xi.width = kW;
    xi.height = kH;
    xi.format = ZPixmap;
    xi.byte_order = c.byteOrder;
    xi.bitmap_unit = 32;
    xi.bitmap_bit_order = c.byteOrder;
    xi.bitmap_pad = 32;
    xi.depth = c.depth;
    xi.bits_per_pixel = c.bitsPerPixel;
    xi.red_mask = c.red;
    xi.green_mask = c.green;
    xi.blue_mask = c.blue;
    ASSERT_NE(XInitImage(&xi), 0);
    std::vector<char> data(size_t(xi.bytes_per_line) * kH);
    xi.data = data.data();
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        XPutPixel(&xi, x, y, testing::pixelOf(c.red, c.green, c.blue, bandedPattern(x, y)));

    auto format = x11::pixelFormat(xi);
    ASSERT_OK(format);
    Image img(kW, kH);
    x11::toRGBA(img, *format, xi);
    EXPECT_EQ(colourMismatches(img, c.red, c.green, c.blue, bandedPattern), 0);
  }

  // A colour-mapped screen has no masks to read colours from.
  XImage mapped{};
  mapped.width = 4;
  mapped.height = 4;
  mapped.format = ZPixmap;
  mapped.bitmap_unit = 32;
  mapped.bitmap_pad = 32;
  mapped.depth = 8;
  mapped.bits_per_pixel = 8;
  ASSERT_NE(XInitImage(&mapped), 0);
  EXPECT_EQ(x11::pixelFormat(mapped).error().text(), "nepodržan oblik slike (8 bita po točki)");
}

// A server without RandR has one monitor, its root window: listed, captured
// on both paths, with no resolutions to offer.
TEST(X11NoRandr, TheRootWindowIsTheOneMonitor) {
  Xvfb server;
  ASSERT_TRUE(server.start(640, 480, -1, 24, false)) << "Xvfb did not start";
  ::Display* dpy = XOpenDisplay(server.name().c_str());
  ASSERT_NE(dpy, nullptr);
  ASSERT_FALSE(x11::hasExtension(dpy, "RANDR")) << "the server has RandR";
  Window win = testing::coverScreen(dpy);
  testing::drawPattern(dpy, win, 640, 480);

  X11Options o;
  o.display = server.name();
  auto p = newX11Platform(o);
  ASSERT_OK(p->Init());
  auto list = p->Displays();
  ASSERT_OK(list);
  Display want;
  want.W = 640;
  want.H = 480;
  want.Primary = true;
  want.Name = "screen";
  ASSERT_EQ(*list, std::vector<Display>{want});

  auto modes = p->Modes(want);
  ASSERT_OK(modes);
  EXPECT_TRUE(modes->empty());
  EXPECT_FALSE(p->SetMode(want, 800, 600).ok());
  EXPECT_OK(p->SetMode(want, 0, 0)) << "nothing to restore";

  for (bool plain : {false, true}) {
    x11::X11Capturer cap(server.name(), plain);
    Image img(640, 480);
    ASSERT_OK(cap.Capture(want, img, false)) << "plain " << plain;
    EXPECT_EQ(cap.Method(), plain ? "XGetImage" : "XShm");
    EXPECT_EQ(colourMismatches(img, 0xFF0000, 0xFF00, 0xFF, testing::patternPixel), 0);
    cap.Close();
  }
  XCloseDisplay(dpy);
}

// Xlib ends the process when its server goes away unless told otherwise:
// here every operation fails instead, and the process lives on.
TEST(X11ServerLoss, OperationsFailInsteadOfEndingTheProcess) {
  Xvfb gone;
  // A number far from those that servers pick for themselves: once this one
  // is gone, Xlib tries the display's socket file in /tmp, which a server of
  // a test running beside this one (in a network namespace of its own) may
  // have taken over under a reused number.
  ASSERT_TRUE(gone.start(800, 600, 1000 + int(getpid() % 20000)));
  X11Options o;
  o.display = gone.name();
  auto p = newX11Platform(o);
  ASSERT_OK(p->Init());
  auto list = p->Displays();
  ASSERT_OK(list);
  auto cap = p->NewCapturer();
  Image img(800, 600);
  ASSERT_OK((*cap)->Capture((*list)[0], img, false));
  ASSERT_OK(p->Key("KeyA", false));

  gone.stop();
  EXPECT_FALSE((*cap)->Capture((*list)[0], img, false).ok());
  EXPECT_FALSE((*cap)->Capture((*list)[0], img, true).ok());
  EXPECT_FALSE(p->Key("KeyA", false).ok());
  EXPECT_FALSE(p->Displays().ok());
  EXPECT_FALSE(p->SetMode((*list)[0], 1024, 768).ok());
  (*cap)->Close();
}

}  // namespace
}  // namespace zevrin
