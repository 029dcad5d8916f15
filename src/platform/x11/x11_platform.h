// The real X11 desktop as the agent's platform: XRandR monitors and modes,
// MIT-SHM/XDamage and XGetImage capture, XTest input on one input thread,
// and the session's screen locker.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zevrin {

struct X11Options {
  // Folder of the file that remembers the modes before the first change
  // (the agent passes the folder of its identity file).
  std::string stateDir;
  // X display to use; empty: the one named by DISPLAY at Init.
  std::string display;
  // Screen lockers, tried in order until one locks the session.
  struct Locker {
    // Run without a shell.
    std::vector<std::string> command;
    // For a command whose success does not mean that the screen is locked:
    // asked after it succeeded, until it prints locked (surrounding white
    // space aside) or lockCheckTimeout has passed; empty: none.
    std::vector<std::string> check;
    std::string locked;
  };
  std::vector<Locker> lockers = {
      // lock-session only asks the session's screen locker to lock, if
      // one listens; a locker that has locked sets the session's LockedHint.
      {{"/usr/bin/loginctl", "lock-session"},
       {"/usr/bin/busctl", "get-property", "org.freedesktop.login1",
        "/org/freedesktop/login1/session/self", "org.freedesktop.login1.Session", "LockedHint"},
       "b true"},
      {{"/usr/bin/xdg-screensaver", "lock"}, {}, ""},
  };
  // A command or check that has not ended by then is killed and fails.
  std::chrono::milliseconds lockTimeout{10000};
  std::chrono::milliseconds lockCheckTimeout{3000};
};

std::shared_ptr<platform> newX11Platform(const std::string& stateDir);
std::shared_ptr<platform> newX11Platform(const X11Options& o);

}  // namespace zevrin
