// A desktop session for the tray tests: a private Xvfb, a private session
// bus (dbus-daemon), the desktop's tray watcher and notification server
// (zevrin-test-desktop), and a stand-in for the helper serving the status
// socket (local_test_server) in a run directory of the test's own.
#pragma once

#include <X11/Xlib.h>
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "x11/xvfb.h"

namespace zevrin::ui::testing {

using local::testing::Child;

// A program of the build tree's bin folder.
std::string binProgram(const std::string& name);
// Where screenshots go: $ZEVRIN_SCREENSHOT_DIR, else screenshots/ in the
// build tree.
std::string screenshotDir();

// Waits up to limit for fn to hold, looking every 20 ms (each look lists the
// X server's windows).
inline bool waitFor(const std::function<bool()>& fn,
                    std::chrono::milliseconds limit = testsupport::kWaitLimit) {
  return testsupport::waitFor(fn, limit, std::chrono::milliseconds(20));
}

class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();

  // The environment of the session's programs.
  std::vector<std::string> env() const;
  const std::string& busAddress() const { return bus_; }
  const std::string& display() const { return xvfb_.name(); }
  const std::string& runDir() const { return runDir_; }
  GDBusConnection* bus() const { return conn_; }

  std::unique_ptr<Child> start(const std::string& program, const std::vector<std::string>& args);
  // The watcher and the notification server; restartWatcher ends the
  // watcher and starts a new one.
  Child& watcher() { return *watcher_; }
  Child& notifications() { return *notifications_; }
  void restartWatcher();
  // The helper's stand-in, online with ID 123456789, whose console user is
  // root (the tests and the tray run as root).
  Child& startHelper();
  void stopHelper();
  Child* helper() { return helper_.get(); }

  // Mapped top-level windows with this title.
  int windowsTitled(const std::string& title);
  // Sends a window titled so the close request of its close box.
  bool closeWindow(const std::string& title);
  // The CLIPBOARD's text as its owner hands it over; none within limit.
  std::optional<std::string> clipboardText();
  // Writes the window titled so (the screen without a title) as PNG.
  bool screenshot(const std::string& file, const std::string& title = "");

 private:
  zevrin::testing::Xvfb xvfb_;
  std::unique_ptr<Child> dbus_;
  std::string bus_;
  testsupport::TempDir runTmp_{"tray"};
  std::string runDir_;
  GDBusConnection* conn_ = nullptr;
  ::Display* dpy_ = nullptr;
  std::unique_ptr<Child> watcher_, notifications_, helper_;
};

}  // namespace zevrin::ui::testing
