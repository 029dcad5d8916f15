// taskDialog: the agent's dialog for the local user (the password window,
// the one-time support windows). The caller fills the fields and calls
// Show; callbacks report creation, a periodic timer, buttons and links, and
// the operations below change the dialog while it is open. The desktop's
// implementation of Show lives beside this (linux/: GTK).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/image.h"

namespace zevrin::ui {

// Flags: links in the texts, Escape and the close box close the dialog, a
// timer callback about five times a second, the window can be minimised.
inline constexpr uint32_t kTdfEnableHyperlinks = 0x0001;
inline constexpr uint32_t kTdfAllowDialogCancellation = 0x0008;
inline constexpr uint32_t kTdfCallbackTimer = 0x0800;
inline constexpr uint32_t kTdfCanBeMinimized = 0x8000;

// Common buttons.
inline constexpr uint32_t kTdcbfOk = 0x0001;
inline constexpr uint32_t kTdcbfYes = 0x0002;
inline constexpr uint32_t kTdcbfNo = 0x0004;
inline constexpr uint32_t kTdcbfCancel = 0x0008;
inline constexpr uint32_t kTdcbfClose = 0x0020;

// Button IDs of the common buttons; IDCANCEL also when the dialog is
// cancelled (Escape, close box).
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
inline constexpr int kIdClose = 8;

// Predefined icons for FooterIcon.
inline constexpr uint32_t kTdWarningIcon = 0xFFFF;
inline constexpr uint32_t kTdErrorIcon = 0xFFFE;
inline constexpr uint32_t kTdInformationIcon = 0xFFFD;
inline constexpr uint32_t kTdShieldIcon = 0xFFFC;

// The elements of SetText.
enum class TdElement { Content = 0, ExpandedInformation = 1, Footer = 2, MainInstruction = 3 };

// The dialog could not be shown: there is no desktop to show it on.
const Error& errTaskDialogUnavailable();  // "TaskDialog nije dostupan"

struct tdButton {
  int ID = 0;
  std::string Text;
};

class taskDialog {
 public:
  // Texts; empty: none. Links are written <a href="target">text</a>.
  std::string Title, Main, Content, Footer;
  // The main icon; none: no icon.
  std::optional<Image> MainIcon;
  // A predefined icon (kTd...Icon) or 0.
  uint32_t FooterIcon = 0;
  std::vector<tdButton> Buttons;
  uint32_t Common = 0;
  uint32_t Flags = 0;
  int Default = 0;
  // In dialog units (about a quarter of a character's average width); 0 for
  // the desktop's default.
  uint32_t Width = 0;

  std::function<void(taskDialog&)> OnCreated;
  std::function<void(taskDialog&)> OnTimer;
  // True keeps the dialog open.
  std::function<bool(taskDialog&, int)> OnButton;
  std::function<void(taskDialog&, const std::string&)> OnLink;

  taskDialog();
  ~taskDialog();
  taskDialog(const taskDialog&) = delete;
  taskDialog& operator=(const taskDialog&) = delete;

  // Shows the dialog and waits until it closes; the ID of the button that
  // closed it. The dialog and its callbacks run on the desktop's UI thread;
  // Show may be called from any thread (on the UI thread it runs a nested
  // loop). One dialog object is shown once.
  [[nodiscard]] Result<int> Show();

  // Meant for the callbacks (on the UI thread); they do nothing while the
  // dialog is not open.
  void SetText(TdElement element, const std::string& text);
  void Click(int button);
  void EnableButton(int button, bool enable);
  // Marks the button as one that asks for administrator rights.
  void ShieldButton(int button);
  void Topmost();
  // The dialog's window while it is open (the desktop's own handle).
  void* window() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zevrin::ui
