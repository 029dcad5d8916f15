// The process's GTK thread: every window, dialog, menu and the tray icon's
// bus objects live on it. Started on first use; when GTK finds no display
// it ends at once and available() is false.
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace zevrin::ui {

class UiThread {
 public:
  // The process's one UI thread, started on first call; joined at exit.
  static UiThread& get();

  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;
  ~UiThread();

  // GTK runs: there is a display.
  bool available() const;
  bool onUiThread() const;
  // Runs fn on the UI thread later; false (fn dropped) when there is none.
  bool post(std::function<void()> fn);
  // Runs fn on the UI thread and waits for it (at once when called there).
  bool call(const std::function<void()>& fn);
  // Opens a window with open(done) on the UI thread and waits until the
  // window calls done(result) (on the UI thread; later calls are ignored).
  // Called on the UI thread itself, a nested loop runs meanwhile. None when
  // there is no UI thread.
  using Done = std::function<void(int)>;
  std::optional<int> runWindow(const std::function<void(Done)>& open);
  // Registers something to close when the thread stops (an open dialog);
  // the returned token unregisters it. On the UI thread only.
  using Closer = std::function<void()>;
  int addCloser(Closer c);
  void removeCloser(int token);
  // Closes what is open and ends the thread's loop; joins it. Afterwards
  // available() is false.
  void stop();

  struct Impl;

 private:
  UiThread();
  std::unique_ptr<Impl> impl_;
};

}  // namespace zevrin::ui
