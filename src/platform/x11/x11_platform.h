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
  // Screen lockers, tried in order until one succeeds; each an argument
  // vector run without a shell.
  std::vector<std::vector<std::string>> lockCommands = {
      {"/usr/bin/loginctl", "lock-session"},
      {"/usr/bin/xdg-screensaver", "lock"},
  };
  // A locker that has not ended by then is killed and counts as failed.
  std::chrono::milliseconds lockTimeout{10000};
};

std::shared_ptr<platform> newX11Platform(const std::string& stateDir);
std::shared_ptr<platform> newX11Platform(const X11Options& o);

}  // namespace zevrin
