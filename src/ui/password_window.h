// The password window: the computer's ID and a one-time password that is
// valid only while the window is open, whether the agent is online and who
// is connected, with buttons to copy the two, make a new password and end
// the support sessions. Everything it shows comes from the helper over the
// status socket.
#pragma once

#include <functional>
#include <string>

#include "ui/tray_state.h"

namespace zevrin::ui {

inline constexpr int kCopyButton = 200;
inline constexpr int kNewPasswordButton = 201;
inline constexpr int kEndButton = 202;
inline constexpr int kCloseButton = 203;
inline constexpr const char* kPasswordWindowTitle = "Ostrik – udaljena pomoć";
inline constexpr const char* kAboutLink = "o-programu";

struct PasswordWindowDeps {
  // The status socket's path.
  std::string statusPipe;
  // Puts text on the clipboard (silently does nothing on failure).
  std::function<void(const std::string&)> copyText;
  // The about box, owned by the given window; on the dialog's thread.
  std::function<void(void* owner, const StatusAnswer&)> showAbout;
};

// Builds and runs the window on the desktop's UI thread and returns when it
// has closed, after its password was closed on the helper.
void passwordWindow(const PasswordWindowDeps& deps);

}  // namespace zevrin::ui
