// The tray role: the agent's icon in the desktop's notification area for
// the user at the screen, following the helper's state over the status
// socket once a second, with its menu, its balloons and the password
// window.
#pragma once

#include "core/error.h"

namespace zevrin::ui {

// Runs the tray until SIGTERM or SIGINT; success at once when another tray
// already runs on this desktop session's bus.
[[nodiscard]] Error cmdTray();

}  // namespace zevrin::ui
