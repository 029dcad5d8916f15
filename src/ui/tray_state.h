// What the tray icon shows for a status answer: the state's colour and text,
// the tooltip, the menu, and the balloon that a change of the sessions gives.
// Pure functions of the answer, shared by every desktop's tray.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local/pipe_records.h"

namespace zevrin::ui {

struct Rgba {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
  friend auto operator<=>(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba kGrey{138, 143, 152, 255};
inline constexpr Rgba kOrange{232, 122, 30, 255};
inline constexpr Rgba kGreen{46, 158, 91, 255};

// The answer of the status socket, or none when it did not answer.
using StatusAnswer = std::optional<local::pipeResponse>;

struct TrayState {
  Rgba colour;
  std::string text;
};

// The state shown for an answer.
TrayState stateText(const StatusAnswer& answer);

// The tooltip: one line with the state, or, when the answer has an ID, the
// lines "Zevrin Agent", the grouped ID, the state and the double-click hint
// (left out while passwords are switched off).
std::string trayTooltip(const StatusAnswer& answer);

// The number of sessions an answer reports (none counts as 0).
size_t sessionCount(const StatusAnswer& answer);

struct Balloon {
  std::string title, body;
  bool empty() const { return title.empty(); }
};

// The balloon for a change from `before` sessions to the answer now: a
// technician joined, or the last one left; empty otherwise.
Balloon sessionBalloon(size_t before, const StatusAnswer& now);
// After the user ended the sessions from the menu.
Balloon endedBalloon();

enum class TrayCommand { None = 0, CopyID = 1, EndSessions = 2, ShowPassword = 3, About = 4 };

struct TrayMenuItem {
  std::string label;  // empty for a separator
  TrayCommand command = TrayCommand::None;
  bool enabled = false;
  bool separator = false;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

// The menu built from the answer that the icon shows.
std::vector<TrayMenuItem> trayMenu(const StatusAnswer& shown);

// The ID in groups of three characters separated by blanks.
std::string groupedID(const std::string& id);
// What "Kopiraj ID računala" puts on the clipboard: the ID without blanks.
std::string idForClipboard(const StatusAnswer& shown);

}  // namespace zevrin::ui
