// The state that the tray's polling task shares with the thread that shows
// the icon: the latest status answer, the answer the icon shows (its menu is
// built from it) and the balloon waiting for the next refresh.
#pragma once

#include <mutex>

#include "ui/tray_state.h"

namespace zevrin::ui {

class TrayModel {
 public:
  // A poll's outcome. Every answer after the first compares its sessions
  // with the one before and may leave a balloon for the next refresh.
  void onAnswer(StatusAnswer answer);
  // Leaves a balloon for the next refresh.
  void setBalloon(Balloon b);

  struct Refresh {
    StatusAnswer shown;
    Balloon balloon;
  };
  // The latest answer becomes the one shown; the waiting balloon is taken.
  Refresh takeRefresh();
  StatusAnswer shown();

 private:
  std::mutex mu_;  // guards everything below
  bool polled_ = false;
  StatusAnswer st_;
  StatusAnswer shown_;
  Balloon balloon_;
};

}  // namespace zevrin::ui
