// The about text: version, owner, what the program does, and this
// computer's ID and server when the helper told them.
#pragma once

#include <string>

#include "ui/tray_state.h"

namespace zevrin::ui {

std::string aboutText(const StatusAnswer& answer);
inline constexpr const char* kAboutCaption = "O programu – Zevrin Agent";

}  // namespace zevrin::ui
