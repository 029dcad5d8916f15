// The tray icon on a freedesktop desktop: a StatusNotifierItem on the
// session bus with its menu (com.canonical.dbusmenu), registered with the
// desktop's StatusNotifierWatcher. On the UI thread only.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/image.h"
#include "ui/tray_state.h"

namespace zevrin::ui {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

class StatusItem {
 public:
  struct Callbacks {
    // The user clicked the icon (its primary action).
    std::function<void()> activate;
    // The desktop asks the item itself for its menu.
    std::function<void()> contextMenu;
    // An item of the exported menu was chosen.
    std::function<void(TrayCommand)> command;
    // A watcher appeared on the bus (also the first one): the icon must be
    // registered anew. And it went away.
    std::function<void()> watcherAppeared;
    std::function<void()> watcherVanished;
  };

  // Takes the item's bus name and exports the item and its menu.
  static Result<std::unique_ptr<StatusItem>> create(GDBusConnection* bus, Callbacks cb);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // The bus name of the item ("org.kde.StatusNotifierItem-PID-1").
  const std::string& busName() const { return name_; }

  // What the item shows; each change is signalled to the desktop.
  void setIcon(const Image& img);
  void setTooltip(const std::string& text);
  void setMenu(const std::vector<TrayMenuItem>& items);

  // Asks the watcher to show the item; done(ok) with its answer.
  void registerWithWatcher(std::function<void(bool)> done);

  struct Impl;

 private:
  explicit StatusItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string name_;
};

}  // namespace zevrin::ui
