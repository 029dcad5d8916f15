// What the password window shows for the latest status answer: its main
// instruction and content, which buttons are enabled, and what "Kopiraj"
// copies.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "ui/tray_state.h"

namespace zevrin::ui {

// How long the window waits for a first answer before it says that the
// helper does not run.
inline constexpr std::chrono::seconds kPasswordWindowPatience{5};

struct PasswordView {
  std::string main, content;
  bool endEnabled = false;     // "Prekini vezu"
  bool passwordShown = false;  // the ID and a password are shown
  friend bool operator==(const PasswordView&, const PasswordView&) = default;
};

PasswordView passwordView(const StatusAnswer& answer, std::chrono::steady_clock::duration openFor);

// A session as the window lists it: the technician (or who connected with
// ID and password) and the time it began.
std::string sessionLabel(const local::sessionInfo& s);

// What "Kopiraj" copies; empty when there is nothing (no ID).
std::string passwordCopyText(const StatusAnswer& answer);

// What the window keeps of a poll: the answer, or none when there was no
// answer or the answer was a refusal (unless passwords are switched off,
// which the window shows).
StatusAnswer keptAnswer(const local::pipeResponse& resp, const Error& err);

}  // namespace zevrin::ui
