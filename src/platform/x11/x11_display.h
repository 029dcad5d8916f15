// Monitors, their modes and mode changes through XRandR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/platform.h"
#include "platform/x11/xconn.h"

namespace zevrin::x11 {

// The name of the one monitor of a screen without RandR monitors.
inline constexpr const char* kRootDisplayName = "screen";

// The active XRandR monitors ordered by position (left to right, then top
// to bottom, then name); Name is the monitor's first output. A server
// without RandR, or with no lit monitor, has the root window as its one
// monitor, named kRootDisplayName.
Result<std::vector<Display>> listDisplays(XConn& c);

// The modes of an output that a technician may choose: at least 800 x 600,
// in the orientation of the current mode, one entry per size, largest first.
// Without RandR there are none.
Result<std::vector<Mode>> listModes(XConn& c, const std::string& output);

// The file in the state folder that remembers, per output, the mode that
// the user had before the agent changed it and the mode that the agent set,
// so that a restore also works after a crash, and returns to a mode that
// the user chose after the agent's change.
inline constexpr const char* kOriginalModesFile = "resolution-original.json";

// Temporary mode changes (w, h > 0) and restores (w = h = 0) of an output.
// Not thread-safe: the platform runs it on its input thread.
class ModeChanger {
 public:
  explicit ModeChanger(std::string stateDir);
  Error setMode(XConn& c, const std::string& output, int64_t w, int64_t h);
  std::string path() const;

 private:
  Error restore(XConn& c, const std::string& output);
  std::string dir_;
};

}  // namespace zevrin::x11
