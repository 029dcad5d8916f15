/*
 * Queues texts for the desktop user and hands them to the notifier one at a time on a spawned
 * task. notifyUser() starts that task only when none is delivering; deliver() clears the flag
 * under the lock that showed it an empty queue, so no text stays behind without a task.
 * Separately, the time of the last status request decides trayActive().
 */
#include "agent/user_notices.h"

#include "core/strings.h"
#include "core/log.h"

namespace zevrin {

using namespace std::chrono_literals;

UserNotices::UserNotices(std::shared_ptr<Notifier> notifier, Clock& clock)
    : notifier_(std::move(notifier)), clock_(clock) {}

UserNotices::~UserNotices() {
  flush();
}

void UserNotices::notifyUser(const std::string& text) {
  if (!notifier_) return;
  {
    std::lock_guard<std::mutex> lk(noticeMu_);
    notices_.push_back(escapeControls(text));  // names in it come from the server
    if (delivering_) return;
    delivering_ = true;
  }
  delivery_.spawn([this] { deliver(); });
}

void UserNotices::deliver() {
  for (;;) {
    std::string next;
    {
      std::lock_guard<std::mutex> lk(noticeMu_);
      if (notices_.empty()) {
        delivering_ = false;
        return;
      }
      next = std::move(notices_.front());
      notices_.pop_front();
    }
    if (Error e = notifier_->notify("Zevrin agent – udaljena podrška", next); !e.ok())
      logf("Obavijest korisniku: %s", e.text().c_str());
  }
}

void UserNotices::flush() {
  delivery_.joinAll();
}

void UserNotices::noteStatusRequest() {
  std::lock_guard<std::mutex> lk(noticeMu_);
  lastStatusRequest_ = clock_.now();
  anyStatusRequest_ = true;
}

bool UserNotices::trayActive() {
  std::lock_guard<std::mutex> lk(noticeMu_);
  // The flag keeps the unset time from counting as a request; at exactly 5 s the answer is already
  // false.
  return anyStatusRequest_ && clock_.now() - lastStatusRequest_ < 5s;
}

}  // namespace zevrin
