// GoogleTest before Xlib, whose macros clash with its names.
#include <gtest/gtest.h>

#include "desktop_session.h"

#include <X11/Xatom.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace zevrin::ui::testing {

namespace {

// A window that closes between XQueryTree and the questions about it is no
// error of the test; any other X error still ends it (Xlib's default).
int ignoreVanishedWindows(::Display* dpy, XErrorEvent* e) {
  // Xlib ignores the value returned; the request that failed reports zero to its caller, which is
  // how mappedTitled comes to skip the window.
  if (e->error_code == BadWindow) return 0;
  char text[256];
  XGetErrorText(dpy, e->error_code, text, sizeof text);
  std::fprintf(stderr, "X error: %s (request %d)\n", text, e->request_code);
  std::abort();
}

}  // namespace

using namespace std::chrono_literals;

std::string binProgram(const std::string& name) {
  const char* b = std::getenv("ZEVRIN_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/" + name;
}

std::string screenshotDir() {
  const char* d = std::getenv("ZEVRIN_SCREENSHOT_DIR");
  // An empty ZEVRIN_SCREENSHOT_DIR counts as unset. The ?: without a middle operand is a GNU
  // extension that keeps the left side unless it is null.
  std::string dir =
      d && *d ? d : std::string(std::getenv("ZEVRIN_BUILD_DIR") ?: ".") + "/screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

// The order matters: start() hands each program the display's name, the bus address and the run
// directory through env(), so all three must be known before the first program starts. A step that
// fails records a test failure and returns, leaving the later pointers null, which the destructor
// allows for.
DesktopSession::DesktopSession() {
  if (!xvfb_.start(1024, 768)) {
    ADD_FAILURE() << "Xvfb did not start";
    return;
  }
  runDir_ = runTmp_.path();
  // With --nofork the daemon stays the process that Child started, so dbus_ controls the bus
  // itself. The address it prints is the line waited for next.
  dbus_ = std::make_unique<Child>(
      "/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address"});
  auto line = dbus_->waitLine("unix:", 10s);
  if (!line) {
    ADD_FAILURE() << "dbus-daemon did not start: " << dbus_->output();
    return;
  }
  bus_ = *line;
  GError* err = nullptr;
  // The message bus flag makes GDBus say Hello to the daemon, which a client must do before it may
  // send anything else. The connection is private to this object, not GLib's shared one.
  conn_ = g_dbus_connection_new_for_address_sync(
      bus_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!conn_) {
    ADD_FAILURE() << "session bus: " << err->message;
    g_error_free(err);
    return;
  }
  dpy_ = XOpenDisplay(xvfb_.name().c_str());
  // The handler holds for the whole process, not only for this display.
  XSetErrorHandler(ignoreVanishedWindows);
  // Both programs are started before either is waited for, so they come up side by side.
  watcher_ = start(binProgram("zevrin-test-desktop"), {"-watcher"});
  notifications_ = start(binProgram("zevrin-test-desktop"), {"-notifications"});
  EXPECT_TRUE(watcher_->waitLine("ready", 10s)) << watcher_->output();
  EXPECT_TRUE(notifications_->waitLine("ready", 10s)) << notifications_->output();
}

// The programs and this process's own connections end before the bus daemon does. xvfb_ is a
// member and so outlives this body, which keeps the X server there for XCloseDisplay.
DesktopSession::~DesktopSession() {
  helper_.reset();
  watcher_.reset();
  notifications_.reset();
  if (conn_) g_object_unref(conn_);
  if (dpy_) XCloseDisplay(dpy_);
  dbus_.reset();
}

// GDK_BACKEND keeps GTK programs on the private X server even under a Wayland desktop,
// NO_AT_BRIDGE keeps them off the accessibility bus, and the fixed TZ makes local times the same
// on each machine.
std::vector<std::string> DesktopSession::env() const {
  return {"DISPLAY=" + xvfb_.name(),
          "DBUS_SESSION_BUS_ADDRESS=" + bus_,
          "ZEVRIN_RUN_DIR=" + runDir_,
          "GDK_BACKEND=x11",
          "NO_AT_BRIDGE=1",
          "TZ=Europe/Zagreb"};
}

std::unique_ptr<Child> DesktopSession::start(const std::string& program,
                                             const std::vector<std::string>& args) {
  Child::Options o;
  o.env = env();
  return std::make_unique<Child>(program, args, o);
}

void DesktopSession::restartWatcher() {
  watcher_->signal(SIGTERM);
  // The wait has to come before the assignment, which builds the new Child before it destroys the
  // old one; otherwise both watchers would run at once.
  EXPECT_EQ(watcher_->wait(10s), 0) << watcher_->output();
  watcher_ = start(binProgram("zevrin-test-desktop"), {"-watcher"});
  EXPECT_TRUE(watcher_->waitLine("ready", 10s)) << watcher_->output();
}

Child& DesktopSession::startHelper() {
  const char* b = std::getenv("ZEVRIN_BUILD_DIR");
  helper_ = start(std::string(b ? b : ".") + "/tests/local/local_test_server",
                  {"-id", "123456789", "-console-uid", "0"});
  EXPECT_TRUE(helper_->waitLine("serving ", 10s)) << helper_->output();
  return *helper_;
}

// Does nothing without a helper, so it may be called twice. Afterwards helper() returns null until
// startHelper runs again.
void DesktopSession::stopHelper() {
  if (!helper_) return;
  helper_->signal(SIGTERM);
  helper_->wait(10s);
  helper_.reset();
}

namespace {

std::string titleOf(::Display* dpy, Window w) {
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length is in units of 32 bits, so up to 4096 bytes of title are read. A window without the
  // property, or with one of another type, gives an empty title.
  if (XGetWindowProperty(dpy, w, name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

// Looks only at the root's direct children. That is enough because the session starts no window
// manager that would put windows into frames of its own.
std::vector<Window> mappedTitled(::Display* dpy, const std::string& title) {
  Window root = DefaultRootWindow(dpy), r, parent, *kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (!XQueryTree(dpy, root, &r, &parent, &kids, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable &&
        titleOf(dpy, kids[i]) == title)
      out.push_back(kids[i]);
  }
  if (kids) XFree(kids);
  return out;
}

}  // namespace

int DesktopSession::windowsTitled(const std::string& title) {
  XSync(dpy_, False);
  return static_cast<int>(mappedTitled(dpy_, title).size());
}

// True means that the request was sent, not that the window closed: the program decides that
// itself. Of several windows with this title only the first gets it.
bool DesktopSession::closeWindow(const std::string& title) {
  auto ws = mappedTitled(dpy_, title);
  if (ws.empty()) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = ws[0];
  ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the X server delivers the event to the client that created the
  // window.
  XSendEvent(dpy_, ws[0], False, NoEventMask, &ev);
  XSync(dpy_, False);
  return true;
}

std::optional<std::string> DesktopSession::clipboardText() {
  // The selection's owner writes the text into a property of this window and then reports it with
  // SelectionNotify. A new window for each call keeps a late answer to an earlier one from being
  // taken for this one's.
  Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
  Atom clip = XInternAtom(dpy_, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
  Atom prop = XInternAtom(dpy_, "ZEVRIN_TEST_CLIP", False);
  XConvertSelection(dpy_, clip, utf8, prop, w, CurrentTime);
  XFlush(dpy_);
  std::optional<std::string> out;
  waitFor(
      [&] {
        XEvent ev;
        while (XCheckTypedWindowEvent(dpy_, w, SelectionNotify, &ev)) {
          // No property means that the clipboard has no owner or that the owner refused to give
          // text; the wait ends at once with no result instead of running its 5 seconds.
          if (ev.xselection.property == None) return true;
          Atom type;
          int format;
          unsigned long n, after;
          unsigned char* data = nullptr;
          if (XGetWindowProperty(dpy_, w, prop, 0, 65536, True, AnyPropertyType, &type, &format, &n,
                                 &after, &data) == Success &&
              data) {
            out = std::string(reinterpret_cast<char*>(data), n);
            XFree(data);
          }
          return true;
        }
        return false;
      },
      5s);
  XDestroyWindow(dpy_, w);
  return out;
}

// A separate program takes the picture; only its exit code 0 within 10 seconds counts as success.
bool DesktopSession::screenshot(const std::string& file, const std::string& title) {
  std::vector<std::string> args{file};
  if (!title.empty()) args.push_back(title);
  auto shot = start(binProgram("zevrin-test-shot"), args);
  return shot->wait(10s) == 0;
}

}  // namespace zevrin::ui::testing
