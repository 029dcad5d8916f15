// What the one-time support windows say: the consent question, the notice
// that a permanent agent is already installed, and the status window's
// texts for the helper's latest state.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "local/pipe_records.h"

namespace zevrin::quick {

// Button IDs of the windows.
inline constexpr int kAllowButton = 100;
inline constexpr int kCloseButton = 101;
inline constexpr int kDisconnectButton = 102;

// The company shown when the package names none.
inline constexpr const char* kDefaultCompany = "Ostrik";
// Without an answer for longer than this the helper counts as not running.
inline constexpr std::chrono::seconds kHelperPatience{20};
// After the permanent agent is installed the window closes this much later.
inline constexpr std::chrono::seconds kInstalledClose{15};

// The company's name, or the default for an empty one.
std::string shownCompany(const std::string& company);
// company + " – udaljena pomoć"
std::string windowTitle(const std::string& company);

struct ConsentTexts {
  std::string main, content, footer, allow;
  // The question of the plain box when no dialog can be shown.
  std::string fallback;
};
ConsentTexts consentTexts(const std::string& company);

// The notice that the computer already has the permanent agent with id
// ("?" when it is not recorded).
std::string alreadyInstalledContent(const std::string& company, const std::string& id);
inline constexpr const char* kAlreadyInstalledMain = "Zevrin agent je već instaliran";

struct StatusTexts {
  std::string main, content, footer;
};
// The texts the status window opens with.
StatusTexts openingTexts(const std::string& company);
// The box shown instead of the window when no dialog can be shown.
std::string statusFallback(const std::string& company, const std::string& password);

struct StatusView {
  std::string main, content;
  bool disconnectEnabled = false;
  bool operator==(const StatusView&) const = default;
};
// The window's texts for the latest status (none: the helper did not
// answer) after the window has been open for openFor.
StatusView statusView(const std::optional<local::agentStatus>& status, const std::string& company,
                      const std::string& password, std::chrono::steady_clock::duration openFor);

// A connected technician as the window lists them: name and start (HH:MM,
// local time).
std::string technicianLabel(const local::sessionInfo& s);

}  // namespace zevrin::quick
