/*
 * Keeps polling and display apart under one mutex: new answers collect in st_, and shown_ changes
 * only in takeRefresh.
 */
#include "ui/tray_model.h"

namespace zevrin::ui {

void TrayModel::onAnswer(StatusAnswer answer) {
  std::lock_guard<std::mutex> lk(mu_);
  const size_t before = sessionCount(st_);
  st_ = std::move(answer);
  if (polled_) {
    Balloon b = sessionBalloon(before, st_);
    if (!b.empty()) balloon_ = std::move(b);
  }
  polled_ = true;
}

void TrayModel::setBalloon(Balloon b) {
  std::lock_guard<std::mutex> lk(mu_);
  balloon_ = std::move(b);
}

TrayModel::Refresh TrayModel::takeRefresh() {
  std::lock_guard<std::mutex> lk(mu_);
  shown_ = st_;
  Refresh r{shown_, std::move(balloon_)};
  // A moved-from balloon has no guaranteed content, so it is emptied to keep it from showing
  // twice.
  balloon_ = {};
  return r;
}

StatusAnswer TrayModel::shown() {
  std::lock_guard<std::mutex> lk(mu_);
  return shown_;
}

}  // namespace zevrin::ui
