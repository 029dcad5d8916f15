// Message boxes for the local user, and where a process shows its results:
// in boxes (guiMessages) when it has no console to write to, else on the
// standard streams.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace zevrin::ui {

// Buttons and icons of a box, combined by the caller.
inline constexpr uint32_t kMbOk = 0x00;
inline constexpr uint32_t kMbOkCancel = 0x01;
inline constexpr uint32_t kMbYesNo = 0x04;
inline constexpr uint32_t kMbIconError = 0x10;
inline constexpr uint32_t kMbIconQuestion = 0x20;
inline constexpr uint32_t kMbIconWarning = 0x30;
inline constexpr uint32_t kMbIconInformation = 0x40;

// The button that closed a box.
inline constexpr int kIdBoxOk = 1;
inline constexpr int kIdBoxCancel = 2;
inline constexpr int kIdBoxYes = 6;
inline constexpr int kIdBoxNo = 7;

inline constexpr const char* kBoxTitle = "Zevrin agent";

// The process shows its results in boxes. Set before any task starts.
void setGuiMessages(bool on);
bool guiMessages();

// A box titled "Zevrin agent" (or caption) above every other window; waits
// until the user closes it and returns the button. An error when there is
// no desktop to show it on.
[[nodiscard]] Result<int> messageBox(const std::string& text, uint32_t flags);
[[nodiscard]] Result<int> messageBox(const std::string& text, const std::string& caption,
                                     uint32_t flags);

}  // namespace zevrin::ui
