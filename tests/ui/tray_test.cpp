// The tray process (zevrin-agent tray) on a private session bus under Xvfb,
// seen as the desktop sees it: the StatusNotifierItem that registers with
// the watcher, its colour, tooltip and menu for each state of the helper,
// balloons at the notification server, the password window and the about
// box, and the icon's return after the watcher restarts.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstring>
#include <thread>

#include "desktop_session.h"

namespace zevrin::ui::testing {
namespace {

using namespace std::chrono_literals;

// Runs the real tray program against a test desktop and checks it over D-Bus. The Tray fixture
// owns the desktop session and the tray process; startTray launches the tray and keeps the bus
// name it registered, which every later call to the item needs. Reads and clicks go through
// callItem, and expectState polls view until colour and tooltip match. The tests change the
// helper's state with text commands, then look at the icon, the menu, the notification server's
// output and the windows.
struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Rgb& c) {
    return o << "(" << c.r << "," << c.g << "," << c.b << ")";
  }
};
// Compared exactly with the icon's middle pixel, so a change of shade or a shape that leaves the
// centre uncovered fails the tests.
const Rgb kGreyIcon{138, 143, 152}, kGreenIcon{46, 158, 91}, kOrangeIcon{232, 122, 30};

// One top-level entry of the menu as menu() reads it. The id is what choose sends back in its
// click event.
struct MenuEntry {
  int id;
  std::string label;  // "---" for a separator
  bool enabled;
};

// What the desktop reads of the item.
struct ItemView {
  std::string title, status, tipTitle, tipText, menuPath;
  int iconSize = 0;
  // Four bytes per pixel in the order alpha, red, green, blue, row after row without padding.
  std::vector<uint8_t> argb;
  // For a 16 pixel icon the offset is (8 * 16 + 8) * 4 = 544, and bytes 545 to 547 are the colour;
  // alpha is left out. Without pixels the result is -1 in each channel, which equals none of the
  // expected colours, so expectState goes on polling.
  Rgb centre() const {
    size_t i = (size_t(iconSize / 2) * size_t(iconSize) + size_t(iconSize / 2)) * 4;
    return argb.size() > i + 3 ? Rgb{argb[i + 1], argb[i + 2], argb[i + 3]} : Rgb{-1, -1, -1};
  }
  // Joins title and text with a newline only when there is text, so expected strings such as
  // kNoHelper can be a bare title.
  std::string tooltip() const { return tipText.empty() ? tipTitle : tipTitle + "\n" + tipText; }
};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    desk = std::make_unique<DesktopSession>();
    ASSERT_NE(desk->bus(), nullptr);
  }
  // Every test that started the tray also checks here that it exits with 0 on SIGTERM. The tray
  // goes before the desktop, so it is not left running without its bus while it shuts down.
  void TearDown() override {
    if (tray) {
      tray->signal(SIGTERM);
      EXPECT_EQ(tray->wait(10s), 0) << tray->output();
    }
    tray.reset();
    desk.reset();
  }

  // Returns once the watcher has reported the registration, so the item can be called right away.
  // The rest of the line after "registered " becomes the destination for callItem.
  void startTray() {
    tray = desk->start(binProgram("zevrin-agent"), {"tray"});
    auto line = desk->watcher().waitLine("registered ", 10s);
    ASSERT_TRUE(line) << tray->output();
    item = line->substr(std::string("registered ").size());
  }

  // Takes over a floating args and returns a reference the caller must unref. On an error it
  // records a test failure and returns null, so callers only have to stop. A null reply accepts
  // any reply type.
  GVariant* callItem(const char* path, const char* iface, const char* method, GVariant* args,
                     const char* reply) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(desk->bus(), item.c_str(), path, iface, method, args,
                                              reply ? G_VARIANT_TYPE(reply) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      ADD_FAILURE() << method << ": " << err->message;
      g_error_free(err);
    }
    return r;
  }

  // Reads all properties with one GetAll, so colour and tooltip come from the same reply. A
  // property that is absent or of another type leaves its field at the default.
  ItemView view() {
    ItemView v;
    GVariant* all = callItem("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                             g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    if (!all) return v;
    GVariant* dict = g_variant_get_child_value(all, 0);
    auto str = [&](const char* k) {
      const gchar* s = nullptr;
      return g_variant_lookup(dict, k, "&s", &s) ? std::string(s) : std::string();
    };
    v.title = str("Title");
    v.status = str("Status");
    const gchar* menu = nullptr;
    if (g_variant_lookup(dict, "Menu", "&o", &menu)) v.menuPath = menu;
    if (GVariant* tip = g_variant_lookup_value(dict, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"))) {
      const gchar *t, *d;
      // Skips the tooltip's icon name and pixmaps. The two strings are borrowed from tip and must
      // be copied before it is released.
      g_variant_get(tip, "(&sa(iiay)&s&s)", nullptr, nullptr, &t, &d);
      v.tipTitle = t;
      v.tipText = d;
      g_variant_unref(tip);
    }
    if (GVariant* px = g_variant_lookup_value(dict, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
      if (g_variant_n_children(px) > 0) {
        // Only the first pixmap is looked at, and its width stands for both sides: centre and
        // drawState treat the icon as square.
        GVariant* one = g_variant_get_child_value(px, 0);
        gint w, h;
        GVariant* bytes;
        g_variant_get(one, "(ii@ay)", &w, &h, &bytes);
        gsize n = 0;
        auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        v.iconSize = w;
        // data points into bytes, so the copy has to come before the unref.
        v.argb.assign(data, data + n);
        g_variant_unref(bytes);
        g_variant_unref(one);
      }
      g_variant_unref(px);
    }
    g_variant_unref(dict);
    g_variant_unref(all);
    return v;
  }

  // Asks for the layout from the root entry 0 with depth -1, meaning all levels, and an empty name
  // list, meaning all properties. Only the root's direct children are returned.
  std::vector<MenuEntry> menu() {
    std::vector<MenuEntry> out;
    GVariant* r =
        callItem("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r) return out;
    // Child 0 of the reply is the layout's revision; child 1 is the root entry, whose third member
    // holds its children.
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* kids = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
      // Each child is wrapped in a variant of its own and must be unwrapped before its fields can
      // be read.
      GVariant* boxed = g_variant_get_child_value(kids, i);
      GVariant* kid = g_variant_get_variant(boxed);
      gint id;
      GVariant* props;
      g_variant_get(kid, "(i@a{sv}av)", &id, &props, nullptr);
      // The menu protocol may leave out properties that have their default value, so an entry
      // without "enabled" counts as enabled. That holds for separators too.
      MenuEntry e{id, "", true};
      const gchar* s = nullptr;
      if (g_variant_lookup(props, "type", "&s", &s) && std::string(s) == "separator")
        e.label = "---";
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      gboolean en;
      if (g_variant_lookup(props, "enabled", "b", &en)) e.enabled = en;
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(kid);
      g_variant_unref(boxed);
    }
    g_variant_unref(kids);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  // Chooses the menu item with this label as a desktop's menu would.
  void choose(const std::string& label) {
    // Reads the menu afresh so that the id belongs to the current layout. The first entry with
    // exactly this label is used, and it must be enabled.
    for (auto& e : menu()) {
      if (e.label != label) continue;
      ASSERT_TRUE(e.enabled) << label;
      GVariant* r =
          callItem("/MenuBar", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
      if (r) g_variant_unref(r);
      return;
    }
    ADD_FAILURE() << "no menu item " << label;
  }

  // Sends a single activation; the tests call it twice in a row to make a double click.
  void activate() {
    GVariant* r = callItem("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", 10, 10), nullptr);
    if (r) g_variant_unref(r);
  }

  // Waits until the item shows colour and tooltip.
  void expectState(Rgb colour, const std::string& tooltip) {
    ItemView v;
    // The tray reacts to the helper with a delay, so the state is polled. v lives outside the
    // lambda so that a failure message can show the last state seen.
    bool ok = waitFor([&] {
      v = view();
      return v.centre() == colour && v.tooltip() == tooltip;
    });
    EXPECT_TRUE(ok) << "colour " << v.centre() << " tooltip [" << v.tooltip() << "], want "
                    << colour << " [" << tooltip << "]";
  }

  // A picture of the item as a desktop's tray shows it: the icon as the
  // bus carries it, enlarged, with its tooltip beside it.
  void drawState(const std::string& name) {
    ItemView v = view();
    ASSERT_GT(v.iconSize, 0);
    // For a 16 pixel icon the enlarged copy is 64 high, less than the minimum of 80, so h is 32 +
    // 80 = 112.
    const int scale = 4, pad = 16, w = 520, h = 2 * pad + std::max(v.iconSize * scale, 80);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.2, 0.22, 0.25);  // a dark panel
    cairo_paint(cr);
    cairo_surface_t* icon = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, v.iconSize, v.iconSize);
    unsigned char* d = cairo_image_surface_get_data(icon);
    int stride = cairo_image_surface_get_stride(icon);
    for (int y = 0; y < v.iconSize; ++y)
      for (int x = 0; x < v.iconSize; ++x) {
        const uint8_t* p = &v.argb[(size_t(y) * size_t(v.iconSize) + size_t(x)) * 4];
        uint32_t a = p[0];
        // Cairo's ARGB32 wants colours premultiplied by alpha, while the bus carries them plain.
        // With alpha 128 a red of 255 becomes 128.
        uint32_t px =
            (a << 24) | ((p[1] * a / 255) << 16) | ((p[2] * a / 255) << 8) | (p[3] * a / 255);
        std::memcpy(d + y * stride + 4 * x, &px, 4);
      }
    cairo_surface_mark_dirty(icon);
    cairo_save(cr);
    cairo_translate(cr, pad, pad);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, icon, 0, 0);
    // Without this filter the enlarged pixels would be smoothed into each other.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    // The same icon once more at its real size, to the right of the enlarged one.
    cairo_set_source_surface(cr, icon, pad + v.iconSize * scale + 12, pad);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 14);
    cairo_set_source_rgb(cr, 1, 1, 1);
    double x = pad + v.iconSize * scale + 12 + v.iconSize + 16, y = pad + 14;
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, v.tipTitle.c_str());
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    std::string rest = v.tipText;
    // Draws one line of the tooltip per round, each 19 units lower. p is set at the top of the
    // body, before the loop's step reads it; when no newline is left, substr takes the remainder
    // and the step empties rest, which ends the loop.
    for (size_t p; !rest.empty(); rest = p == std::string::npos ? "" : rest.substr(p + 1)) {
      p = rest.find('\n');
      y += 19;
      cairo_move_to(cr, x, y);
      cairo_show_text(cr, rest.substr(0, p).c_str());
    }
    cairo_surface_write_to_png(s, (screenshotDir() + "/" + name).c_str());
    cairo_destroy(cr);
    cairo_surface_destroy(icon);
    cairo_surface_destroy(s);
  }

  // Members are destroyed in reverse order, so the tray still goes before the desktop if TearDown
  // did not reset them.
  std::unique_ptr<DesktopSession> desk;
  std::unique_ptr<Child> tray;
  std::string item;
};

const std::string kNoHelper = "Zevrin Agent – Servis udaljene podrške ne radi";
const std::string kWindow = "Ostrik – udaljena pomoć";

// Walks one tray process through its states in sequence. Each expectState waits for the change to
// arrive before the next command is sent, so no state is skipped and each balloon belongs to a
// known step.
TEST_F(Tray, FollowsTheHelperThroughEveryState) {
  startTray();
  // No helper: grey, and of the menu only the about text.
  expectState(kGreyIcon, kNoHelper);
  ItemView v = view();
  EXPECT_EQ(v.title, "Zevrin Agent");
  EXPECT_EQ(v.status, "Active");
  EXPECT_EQ(v.menuPath, "/MenuBar");
  EXPECT_EQ(v.iconSize, 16);
  drawState("tray-no-helper.png");
  std::vector<std::string> enabled;
  // Separators are filtered out by label, since menu() reports them as enabled by default.
  for (auto& e : menu())
    if (e.enabled && e.label != "---") enabled.push_back(e.label);
  EXPECT_EQ(enabled, std::vector<std::string>{"O programu…"});

  Child& helper = desk->startHelper();
  expectState(kGreenIcon, "Zevrin Agent\nID 123 456 789\nSpreman\nDvoklik: ID i lozinka");
  drawState("tray-ready.png");
  EXPECT_EQ(desk->notifications().output().find("notify "), std::string::npos)
      << "the first answer gives no balloon";

  // The name stays as given in the tooltip, "ana", but starts the balloon's sentence with a
  // capital, "Ana".
  helper.send("add ana");
  expectState(kOrangeIcon, "Zevrin Agent\nID 123 456 789\nSpojen: ana\nDvoklik: ID i lozinka");
  EXPECT_TRUE(desk->notifications().waitLine(
      "notify Udaljena podrška|Ana se spojio na ovo računalo. Sesiju možete prekinuti preko ove "
      "ikone.",
      10s))
      << desk->notifications().output();
  helper.send("add Ivo");
  expectState(kOrangeIcon, "Zevrin Agent\nID 123 456 789\nSpojen: ana, Ivo\nDvoklik: ID i lozinka");
  drawState("tray-session.png");
  EXPECT_TRUE(desk->notifications().waitLine("notify Udaljena podrška|Ivo se spojio", 10s));
  auto m = menu();
  // Guards the fixed positions read next: entry 2 is the state line and the connected people
  // follow from entry 3.
  ASSERT_GE(m.size(), 6u);
  EXPECT_EQ(m[2].label, "Stanje: Spojen: ana, Ivo");
  // Only the first 10 bytes are compared, three spaces plus "ana od ", because what follows
  // varies.
  EXPECT_EQ(m[3].label.substr(0, 10), "   ana od ");

  helper.send("remove");  // one of two left
  expectState(kOrangeIcon, "Zevrin Agent\nID 123 456 789\nSpojen: Ivo\nDvoklik: ID i lozinka");
  helper.send("remove");
  expectState(kGreenIcon, "Zevrin Agent\nID 123 456 789\nSpreman\nDvoklik: ID i lozinka");
  EXPECT_TRUE(
      desk->notifications().waitLine("notify Udaljena podrška|Udaljena sesija je završena.", 10s));
  std::string notes = desk->notifications().output();
  size_t count = 0;
  // Stepping p past each match keeps find from returning the same one again. The three are the two
  // arrivals and the end of the last session; the departure that left Ivo connected gave no
  // balloon.
  for (size_t p = 0; (p = notes.find("notify ", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 3u) << notes;

  // With the policy on, the tooltip loses its hint about the double click while the icon stays
  // green.
  helper.send("policy on");
  expectState(kGreenIcon, "Zevrin Agent\nID 123 456 789\nSpreman");
  // The helper still answers here, so the ID remains in the tooltip, unlike after stopHelper
  // below.
  helper.send("online off");
  expectState(kGreyIcon, "Zevrin Agent\nID 123 456 789\nNije spojen na server");
  drawState("tray-offline.png");

  desk->stopHelper();
  expectState(kGreyIcon, kNoHelper);
}

// The session exists before the tray starts, so the first state expected is already orange.
TEST_F(Tray, MenuEndsSessionsAndCopiesTheID) {
  Child& helper = desk->startHelper();
  helper.send("add ana");
  startTray();
  expectState(kOrangeIcon, "Zevrin Agent\nID 123 456 789\nSpojen: ana\nDvoklik: ID i lozinka");

  choose("Kopiraj ID računala");
  std::optional<std::string> clip;
  // The tooltip groups the ID with spaces, but the clipboard must hold the bare digits. clip keeps
  // the last value read for the failure message.
  EXPECT_TRUE(waitFor([&] { return (clip = desk->clipboardText()) && *clip == "123456789"; }))
      << (clip ? *clip : "(none)");

  // Followed from end to end: the helper reports the ended session with its reason, the user gets
  // a balloon, and the icon turns green.
  choose("Prekini udaljenu sesiju");
  EXPECT_TRUE(helper.waitLine("test: ended 1 (korisnik računala je prekinuo sesiju)", 10s))
      << helper.output();
  EXPECT_TRUE(desk->notifications().waitLine("notify Udaljena podrška|Sesija je prekinuta.", 10s))
      << desk->notifications().output();
  expectState(kGreenIcon, "Zevrin Agent\nID 123 456 789\nSpreman\nDvoklik: ID i lozinka");

  choose("O programu…");
  EXPECT_TRUE(waitFor([&] { return desk->windowsTitled("O programu – Zevrin Agent") == 1; }));
  EXPECT_TRUE(desk->screenshot(screenshotDir() + "/about.png", "O programu – Zevrin Agent"));
  EXPECT_TRUE(desk->closeWindow("O programu – Zevrin Agent"));
  EXPECT_TRUE(waitFor([&] { return desk->windowsTitled("O programu – Zevrin Agent") == 0; }));
}

TEST_F(Tray, DoubleClickOpensOnePasswordWindowUntilItCloses) {
  Child& helper = desk->startHelper();
  startTray();
  expectState(kGreenIcon, "Zevrin Agent\nID 123 456 789\nSpreman\nDvoklik: ID i lozinka");
  activate();
  activate();
  ASSERT_TRUE(waitFor([&] { return desk->windowsTitled(kWindow) == 1; })) << tray->output();
  // A second double click, and the menu's entry, open no second window.
  activate();
  activate();
  choose("Prikaži ID i lozinku…");
  helper.send("add ana");
  expectState(kOrangeIcon, "Zevrin Agent\nID 123 456 789\nSpojen: ana\nDvoklik: ID i lozinka");
  std::this_thread::sleep_for(1500ms);  // the window's refresh shows the session
  // Counted after the pause, so a second window that opened late would be noticed; polling for 1
  // would have passed too early.
  EXPECT_EQ(desk->windowsTitled(kWindow), 1);
  EXPECT_TRUE(desk->screenshot(screenshotDir() + "/password-window.png", kWindow));

  // Closing it ends the password's validity; the technician stays.
  ASSERT_TRUE(desk->closeWindow(kWindow));
  EXPECT_TRUE(helper.waitLine("test: password closed", 10s)) << helper.output();
  EXPECT_TRUE(waitFor([&] { return desk->windowsTitled(kWindow) == 0; }));
  EXPECT_EQ(helper.output().find("test: ended"), std::string::npos);
  // And it opens again.
  choose("Prikaži ID i lozinku…");
  EXPECT_TRUE(waitFor([&] { return desk->windowsTitled(kWindow) == 1; }));
}

TEST_F(Tray, ComesBackWhenTheWatcherRestartsAndRunsOncePerSession) {
  desk->startHelper();
  startTray();
  expectState(kGreenIcon, "Zevrin Agent\nID 123 456 789\nSpreman\nDvoklik: ID i lozinka");
  desk->restartWatcher();
  // The line must come from the new watcher process, whose output starts empty.
  auto again = desk->watcher().waitLine("registered ", 10s);
  ASSERT_TRUE(again) << "the icon did not come back: " << tray->output();
  // The name is unchanged because the same tray process registered again.
  EXPECT_EQ(*again, "registered " + item);

  // A second tray on the same desktop session ends at once, without error.
  auto second = desk->start(binProgram("zevrin-agent"), {"tray"});
  EXPECT_EQ(second->wait(10s), 0) << second->output();
  // Gives a late registration by the second tray time to be printed before its absence is checked.
  std::this_thread::sleep_for(300ms);
  std::string reg = desk->watcher().output();
  // Searches from just after the first match, which the wait above has already proved to exist, so
  // npos means exactly one registration.
  EXPECT_EQ(reg.find("registered ", reg.find("registered ") + 1), std::string::npos) << reg;
}

// Does not use the fixture, so there is no TearDown expecting an exit code of 0; here the tray
// must end by itself with 1 and say why.
TEST(TrayWithoutDesktop, EndsWithAnErrorOnStandardError) {
  Child::Options o;
  o.env = {"DISPLAY=", "WAYLAND_DISPLAY="};
  Child tray(binProgram("zevrin-agent"), {"tray"}, o);
  EXPECT_EQ(tray.wait(10s), 1) << tray.output();
  EXPECT_NE(tray.output().find("Greška: ikona u traci: nema grafičkog zaslona"), std::string::npos)
      << tray.output();
}

}  // namespace
}  // namespace zevrin::ui::testing
