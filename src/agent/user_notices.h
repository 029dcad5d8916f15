// Notices to the desktop user, handed to the notifier in order by one
// delivery task, so that a slow notification service holds back neither an
// answer nor a session's end; and whether a status-pipe client (the tray or
// the one-time window) is there to show the state instead.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "agent/notifier.h"
#include "core/clock.h"
#include "core/tasks.h"

namespace zevrin {

class UserNotices {
 public:
  // notifier may be null: notices are then dropped.
  UserNotices(std::shared_ptr<Notifier> notifier, Clock& clock);
  UserNotices(const UserNotices&) = delete;
  UserNotices& operator=(const UserNotices&) = delete;
  ~UserNotices();  // waits for the notices under way

  // Queues text for the desktop user, its control characters escaped;
  // returns at once.
  void notifyUser(const std::string& text);
  // A request arrived on the status pipe.
  void noteStatusRequest();
  // Whether the last status-pipe request came less than 5 s ago.
  bool trayActive();
  // Waits until every queued notice has been handed over.
  void flush();

 private:
  void deliver();
  const std::shared_ptr<Notifier> notifier_;
  Clock& clock_;
  std::mutex noticeMu_;  // guards everything below; never held while the notifier runs
  std::deque<std::string> notices_;
  bool delivering_ = false;
  Clock::time_point lastStatusRequest_{};
  bool anyStatusRequest_ = false;
  TaskGroup delivery_;  // declared last: joined before the fields go
};

}  // namespace zevrin
