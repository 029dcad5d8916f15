// Pointer, wheel, keys, text and lock of the X11 platform against a private
// Xvfb, observed as the events that a window receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// X11 defines macros (None, Bool, Status) that must come after GoogleTest.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "core/utf8.h"
#include "input/keys.h"
#include "platform/x11/x11_input.h"
#include "platform/x11/x11_platform.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"
#include "x11/xvfb.h"

namespace zevrin {
namespace {

using namespace std::chrono_literals;
using testing::Xvfb;

struct Ev {
  int type = 0;
  unsigned detail = 0;  // key code or button
  int x = 0, y = 0;     // root position of motion
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Ev& e) {
  return o << "{" << e.type << " " << e.detail << " " << e.x << "," << e.y << "}";
}

class X11Input : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new Xvfb;
    ASSERT_TRUE(server->start(1920, 1080));
    setenv("DISPLAY", server->name().c_str(), 1);
    dpy = XOpenDisplay(server->name().c_str());
    ASSERT_NE(dpy, nullptr);
    win = testing::coverScreen(dpy, KeyPressMask | KeyReleaseMask | ButtonPressMask |
                                        ButtonReleaseMask | PointerMotionMask);
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    // Changes of the key mapping reach an XKB client as XKB events.
    int op = 0, err = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    ASSERT_TRUE(XkbQueryExtension(dpy, &op, &xkbEvent, &err, &major, &minor));
    XkbSelectEvents(dpy, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(dpy, False);
  }
  static void TearDownTestSuite() {
    XCloseDisplay(dpy);
    delete server;
  }

  void SetUp() override {
    drain();
    p = newX11Platform(std::string());
    ASSERT_OK(p->Init());
  }

  // Input events that reached the window: at least atLeast of them (waiting
  // up to 2 s), and whatever else comes before a short quiet spell.
  // With mappings, changes of the key mapping come too, as MappingNotify
  // with the first code in detail and the count in x. With looked, the
  // text of each key press as a program reads it (XLookupString) is added
  // to it; that is only sure while the mapping does not change.
  static std::vector<Ev> events(size_t atLeast = 0, std::chrono::milliseconds quiet = 40ms,
                                bool mappings = false, std::string* looked = nullptr) {
    std::vector<Ev> out;
    XSync(dpy, False);
    for (;;) {
      while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == KeyPress && looked) {
          char buf[16];
          int n = XLookupString(&e.xkey, buf, sizeof buf, nullptr, nullptr);
          looked->append(buf, size_t(std::max(n, 0)));
        }
        if (e.type == KeyPress || e.type == KeyRelease)
          out.push_back({e.type, e.xkey.keycode, 0, 0});
        else if (e.type == ButtonPress || e.type == ButtonRelease)
          out.push_back({e.type, e.xbutton.button, 0, 0});
        else if (e.type == MotionNotify)
          out.push_back({e.type, 0, e.xmotion.x_root, e.xmotion.y_root});
        else if (e.type == xkbEvent && mappings) {
          const auto& m = reinterpret_cast<const XkbEvent&>(e).map;
          if (m.xkb_type == XkbMapNotify && (m.changed & XkbKeySymsMask))
            out.push_back({MappingNotify, unsigned(m.first_key_sym), m.num_key_syms, 0});
        }
      }
      pollfd pf{ConnectionNumber(dpy), POLLIN, 0};
      if (poll(&pf, 1, out.size() < atLeast ? 2000 : int(quiet.count())) <= 0) return out;
    }
  }
  static void drain() { events(0, 20ms); }

  // The keysym that the server's current mapping gives a key code.
  static KeySym symOf(unsigned code) {
    int per = 0;
    KeySym* m = XGetKeyboardMapping(dpy, KeyCode(code), 1, &per);
    KeySym s = m ? m[0] : NoSymbol;
    XFree(m);
    return s;
  }

  static Xvfb* server;
  static ::Display* dpy;
  static Window win;
  static int xkbEvent;
  std::shared_ptr<platform> p;
};

Xvfb* X11Input::server = nullptr;
::Display* X11Input::dpy = nullptr;
Window X11Input::win = 0;
int X11Input::xkbEvent = 0;

TEST_F(X11Input, KeysByPhysicalName) {
  struct Case {
    const char* name;
    unsigned keycode;
    KeySym sym;
  };
  const Case cases[] = {
      {"KeyA", 38, XK_a},
      {"Enter", 36, XK_Return},
      {"ShiftLeft", 50, XK_Shift_L},
      {"Pause", 127, XK_Pause},
      {"NumpadEnter", 104, XK_KP_Enter},
      {"ArrowUp", 111, XK_Up},
      {"ControlRight", 105, XK_Control_R},
      {"OSLeft", 133, XK_Super_L},
      {"IntlBackslash", 94, XK_less},
  };
  for (const Case& c : cases) {
    ASSERT_OK(p->Key(c.name, true)) << c.name;
    ASSERT_OK(p->Key(c.name, false)) << c.name;
    EXPECT_EQ(events(2), (std::vector<Ev>{{KeyPress, c.keycode}, {KeyRelease, c.keycode}}))
        << c.name;
    EXPECT_EQ(symOf(c.keycode), c.sym) << c.name;
  }
  for (const char* bad : {"keya", "", "Fn"})
    EXPECT_TRUE(p->Key(bad, true).is(errUnknownKey())) << bad;
  EXPECT_TRUE(events().empty());
}

TEST_F(X11Input, TextTypesCharactersWithOneEnterPerLineEnd) {
  ASSERT_OK(p->Text("a\r\nb\nc\rd\xF0\x9F\x98\x80\xC3\xA9"));  // 😀 é
  auto ev = events(18);
  std::vector<KeySym> typed;
  for (size_t i = 0; i < ev.size(); ++i) {
    ASSERT_EQ(ev[i].type, i % 2 ? KeyRelease : KeyPress) << i;
    if (ev[i].type == KeyPress) typed.push_back(symOf(ev[i].detail));
  }
  EXPECT_EQ(typed, (std::vector<KeySym>{XK_a, XK_Return, XK_b, XK_Return, XK_c, XK_Return, XK_d,
                                        0x0101F600, XK_eacute}));

  // A character the layout lacks takes one spare code, however often it comes.
  ASSERT_OK(p->Text("\xC3\xB1\xC3\xB1\xC3\xB1"));  // ñññ
  ev = events(6);
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0].detail, ev[2].detail);
  EXPECT_EQ(ev[0].detail, ev[4].detail);
  EXPECT_EQ(symOf(ev[0].detail), XK_ntilde);

  // Past 10000 code points the text is cut.
  ASSERT_OK(p->Text(std::string(10001, 'x')));
  EXPECT_EQ(events(20000).size(), 20000u);
  EXPECT_OK(p->Text(""));
  EXPECT_TRUE(events().empty());
}

// The keysym of a character: Latin-1 ones are their own, others Unicode.
KeySym keysymOf(char32_t c) {
  return c <= 0xFF ? KeySym(c) : KeySym(0x01000000 + c);
}

// More different characters than there are spare key codes (those that the
// layout has no key for): a code gets a new character only after the keys
// it typed before have gone out, so that a program reading the keys as they
// come sees each with its own character.
TEST_F(X11Input, TextWithMoreCharactersThanSpareCodesArrivesIntact) {
  const std::string utf =
      "The quick brown fox jumps over the lazy dog, 0123456789 times! [{}] "
      "αβγδεζηθικλμνξοπρστυφχψω ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ čćžšđ ČĆŽŠĐ αΑčČ!";
  const std::u32string text = utf8::toU32(utf);
  ASSERT_OK(p->Text(utf));
  auto ev = events(2 * text.size(), 100ms, true);
  const std::set<unsigned> shiftCodes = {XKeysymToKeycode(dpy, XK_Shift_L),
                                         XKeysymToKeycode(dpy, XK_Shift_R)};
  // Which character each code stood for, with Shift or without, between
  // two changes of its mapping.
  std::map<unsigned, int> generation;
  std::map<std::tuple<unsigned, int, bool>, char32_t> meant;
  std::map<unsigned, char32_t> last;  // codes whose mapping changed
  std::map<unsigned, std::set<char32_t>> typedBy;
  bool shift = false;
  size_t typed = 0;
  for (const Ev& e : ev) {
    if (e.type == MappingNotify) {
      for (int i = 0; i < e.x; ++i) generation[e.detail + unsigned(i)]++;
      continue;
    }
    if (shiftCodes.count(e.detail)) {
      shift = e.type == KeyPress;
      continue;
    }
    if (e.type != KeyPress) continue;
    ASSERT_LT(typed, text.size());
    const char32_t c = text[typed++];
    auto [it, fresh] = meant.try_emplace({e.detail, generation[e.detail], shift}, c);
    EXPECT_EQ(uint32_t(it->second), uint32_t(c))
        << "code " << e.detail << " typed two characters under one mapping (character " << typed
        << ")";
    if (generation[e.detail] > 0) {
      last[e.detail] = c;
      typedBy[e.detail].insert(c);
    }
  }
  EXPECT_EQ(typed, text.size());
  EXPECT_TRUE(std::any_of(typedBy.begin(), typedBy.end(), [](const auto& kv) {
    return kv.second.size() > 1;
  })) << "codes were reused";
  for (auto [code, c] : last) EXPECT_EQ(symOf(code), keysymOf(c)) << "code " << code;
}

// What the keyboard layout types, in the keyboard's state, goes through the
// layout's own keys, with Shift where it needs it: no key mapping changes.
TEST_F(X11Input, TextUsesTheLayoutsOwnKeysWhereItCan) {
  struct Case {
    const char* what;
    bool capsLock;
    std::string text;
  };
  const Case cases[] = {
      {"plain", false, "Hello, World! (1+2)*3 = {x_y} ~/a|b"},
      {"with Caps Lock on", true, "Hello, World! 12 aBc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, c.capsLock ? LockMask : 0);
    XSync(dpy, False);
    Error e = p->Text(c.text);
    std::string looked;
    auto ev = events(2 * c.text.size(), 40ms, true, &looked);
    XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0);
    XSync(dpy, False);
    ASSERT_OK(e);
    EXPECT_EQ(looked, c.text);
    EXPECT_EQ(
        std::count_if(ev.begin(), ev.end(), [](const Ev& x) { return x.type == MappingNotify; }),
        0);
  }
}

// A long text of characters that the layout lacks, more than there are
// spare codes, is typed in batches between which other input runs: the
// pointer moves while the text is still coming. Another text waits for the
// whole of the first, so that the two never mix.
TEST_F(X11Input, OtherInputRunsBetweenTheBatchesOfALongText) {
  constexpr int kChars = 1000;
  std::string text;
  for (int i = 0; i < kChars; ++i) utf8::append(text, 0x4E00 + i);  // CJK ideographs
  Error typed, typedToo;
  std::thread typist([&] { typed = p->Text(text); });
  // Once the first keys have arrived, the pointer moves and a second text
  // comes.
  auto ev = events(1, 0ms);
  for (int i = 0; i < 100 && ev.empty(); ++i) ev = events(1, 0ms);
  Display d;
  d.W = 1920;
  d.H = 1080;
  Error moved = p->MouseMove(d, 123, 45);
  std::thread second([&] { typedToo = p->Text("zz"); });
  auto rest = events(2 * kChars + 5 - ev.size(), 100ms);
  typist.join();
  second.join();
  ASSERT_OK(typed);
  ASSERT_OK(typedToo);
  ASSERT_OK(moved);
  ev.insert(ev.end(), rest.begin(), rest.end());
  auto isPress = [](const Ev& e) { return e.type == KeyPress; };
  auto move = std::find(ev.begin(), ev.end(), Ev{MotionNotify, 0, 123, 45});
  ASSERT_NE(move, ev.end());
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), isPress), kChars + 2);
  EXPECT_GT(std::count_if(move, ev.end(), isPress), 2)
      << "the pointer moved only after the whole text";
  const unsigned z = XKeysymToKeycode(dpy, XK_z);
  auto firstZ = std::find(ev.begin(), ev.end(), Ev{KeyPress, z});
  ASSERT_NE(firstZ, ev.end());
  EXPECT_EQ(std::count_if(firstZ, ev.end(), isPress), 2) << "the second text came in between";
}

TEST_F(X11Input, PointerButtonsAndWheel) {
  Display second;
  second.X = 960;
  second.Y = 20;
  second.W = 960;
  second.H = 1060;
  ASSERT_OK(p->MouseMove(second, 100, 200));
  EXPECT_EQ(events(1), (std::vector<Ev>{{MotionNotify, 0, 1060, 220}}));

  for (int b : {0, 1, 2}) {
    ASSERT_OK(p->MouseButton(b, true));
    ASSERT_OK(p->MouseButton(b, false));
  }
  EXPECT_OK(p->MouseButton(3, true));
  EXPECT_OK(p->MouseButton(-1, true));
  EXPECT_EQ(events(6), (std::vector<Ev>{{ButtonPress, 1},
                                        {ButtonRelease, 1},
                                        {ButtonPress, 2},
                                        {ButtonRelease, 2},
                                        {ButtonPress, 3},
                                        {ButtonRelease, 3}}));

  auto presses = [](const std::vector<Ev>& ev) {
    std::vector<unsigned> out;
    for (const Ev& e : ev)
      if (e.type == ButtonPress) out.push_back(e.detail);
    return out;
  };
  ASSERT_OK(p->Wheel(0, 240));
  EXPECT_EQ(presses(events(4)), (std::vector<unsigned>{4, 4}));
  ASSERT_OK(p->Wheel(0, -60));
  EXPECT_TRUE(events().empty()) << "half a notch is kept";
  ASSERT_OK(p->Wheel(-130, -60));
  EXPECT_EQ(presses(events(4)), (std::vector<unsigned>{5, 6}));
  ASSERT_OK(p->Wheel(-110, 0));  // with the 10 left over
  ASSERT_OK(p->Wheel(121, 0));
  EXPECT_EQ(presses(events(4)), (std::vector<unsigned>{6, 7}));
}

TEST_F(X11Input, CallersOnSeveralThreadsEachGetTheirResult) {
  constexpr int kPerThread = 100;
  std::vector<Error> results(2 * kPerThread + 2);
  std::thread a([&] {
    for (int i = 0; i < kPerThread; ++i) results[size_t(i)] = p->Key("KeyB", i % 2 == 0);
  });
  std::thread b([&] {
    Display d;
    d.W = 1920;
    d.H = 1080;
    for (int i = 0; i < kPerThread; ++i)
      results[size_t(kPerThread + i)] = p->MouseMove(d, 10 + i, 10);
  });
  results[2 * kPerThread] = p->Key("Fn", true);
  a.join();
  b.join();
  for (int i = 0; i < 2 * kPerThread; ++i) EXPECT_OK(results[size_t(i)]) << i;
  EXPECT_TRUE(results[2 * kPerThread].is(errUnknownKey()));
  auto ev = events(2 * kPerThread);
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const Ev& e) { return e.type != MotionNotify; }),
            kPerThread);
  auto lastMove =
      std::find_if(ev.rbegin(), ev.rend(), [](const Ev& e) { return e.type == MotionNotify; });
  ASSERT_NE(lastMove, ev.rend());
  EXPECT_EQ(*lastMove, (Ev{MotionNotify, 0, 10 + kPerThread - 1, 10})) << "moves keep their order";
}

// A locker runs on the caller's thread: while it runs, input goes on. The
// locker waits up to 5 s for the test to release it after the key went
// through; it fails when released late, as it would be if the key had to
// wait for it on the input thread.
TEST_F(X11Input, InputGoesOnWhileALockerRuns) {
  testsupport::TempDir tmp("x11-locking");
  const std::filesystem::path dir = tmp.path();
  const std::string started = (dir / "started").string(), release = (dir / "release").string();
  const std::string locker = (dir / "locker").string();
  std::ofstream(locker) << "#!/bin/sh\ntouch " << started << "\ni=0\nwhile [ ! -e " << release
                        << " ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n[ -e " << release
                        << " ]\n";
  chmod(locker.c_str(), 0755);
  X11Options o;
  o.display = server->name();
  o.lockers = {{{locker}, {}, ""}};
  auto lp = newX11Platform(o);
  ASSERT_OK(lp->Init());

  Error locked;
  std::thread t([&] { locked = lp->Lock(); });
  for (int i = 0; i < 500 && !std::filesystem::exists(started); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(started)) << "the locker did not start within 5 s";
  EXPECT_OK(lp->Key("KeyA", true));
  EXPECT_OK(lp->Key("KeyA", false));
  std::ofstream(release) << "";
  t.join();
  EXPECT_OK(locked) << "the key waited for the locker";
  EXPECT_EQ(events(2), (std::vector<Ev>{{KeyPress, 38}, {KeyRelease, 38}}));
}

class X11Lock : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    auto path = (dir / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  testsupport::TempDir tmp{"x11-lock"};
  std::filesystem::path dir = tmp.path();
};

// Lockers are tried in turn until one locks: loginctl's lock-session, which
// succeeds whether or not a screen locker listens, counts only once the
// session reports itself locked. When none locks, the error names each.
TEST_F(X11Lock, TriesEachLockerUntilTheSessionIsLocked) {
  struct Case {
    const char* what;
    std::string lockSession;  // body of the fake loginctl
    std::string lockedHint;   // what the fake busctl prints
    std::string saver;        // body of the fake xdg-screensaver
    std::string ran;          // the lockers that ran, in order
    std::string error;        // empty: locked
  };
  const std::string ran = (dir / "ran").string();
  const Case cases[] = {
      {"a locker listens to logind", "exit 0", "b true", "exit 0", "loginctl\n", ""},
      {"none listens", "exit 0", "b false", "exit 0", "loginctl\nsaver\n", ""},
      {"no logind session", "exit 1", "b false", "exit 0", "loginctl\nsaver\n", ""},
      {"nothing locks", "exit 1", "b false", "exit 3", "loginctl\nsaver\n",
       "zaključavanje: LOGINCTL lock-session: izlazni status 1; SAVER lock: izlazni status 3"},
      {"none listens, no screensaver", "exit 0", "b false", "exit 3", "loginctl\nsaver\n",
       "zaključavanje: LOGINCTL lock-session: sesija se nije zaključala; SAVER lock: izlazni "
       "status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(ran);
    X11Options o;
    std::string loginctl = script("loginctl", "echo loginctl >> " + ran + "\n" + c.lockSession);
    std::string busctl = script("busctl", "echo '" + c.lockedHint + "'");
    std::string saver = script("xdg-screensaver", "echo saver >> " + ran + "\n" + c.saver);
    o.lockers = {{{loginctl, "lock-session"}, {busctl, "get-property", "LockedHint"}, "b true"},
                 {{saver, "lock"}, {}, ""}};
    o.lockCheckTimeout = 300ms;
    std::string want = c.error;
    for (auto [from, to] : {std::pair{"LOGINCTL", loginctl}, std::pair{"SAVER", saver}})
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, strlen(from), to);
    EXPECT_EQ(newX11Platform(o)->Lock().text(), want);
    std::ifstream in(ran);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.ran);
  }

  X11Options o;
  o.lockers = {{{script("hangs", "exec sleep 30")}, {}, ""}};
  o.lockTimeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(newX11Platform(o)->Lock().text(), ::testing::HasSubstr("nije završila na vrijeme"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The title goes to the terminal as an OSC 0 sequence, without control
// characters that would end it early.
TEST(X11Title, SetsTheTerminalTitle) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int saved = dup(1);
  fflush(stdout);
  dup2(slave, 1);
  newX11Platform(std::string())->SetTitle("Zevrin\x07 123 456\x1b[2J");
  dup2(saved, 1);
  close(saved);
  close(slave);
  char buf[128];
  ssize_t n = read(master, buf, sizeof buf);
  close(master);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)), "\x1b]0;Zevrin\\a 123 456\\x1b[2J\x07");
}

}  // namespace
}  // namespace zevrin
