// Tells when the console's sessions change: a session appears or goes, or
// another one becomes the active one. A seam: the Linux implementation
// listens to systemd-logind's signals on the system bus.
#pragma once

#include <functional>
#include <memory>

namespace zevrin::service {

class SessionWatch {
 public:
  virtual ~SessionWatch() = default;
};

// Calls onChange (on a thread of the watch, never under a lock of the
// caller's) after each change, until the watch is destroyed. Without a bus
// it tries again now and then; the supervisor's periodic check covers the
// meantime.
std::unique_ptr<SessionWatch> watchSessions(std::function<void()> onChange);

}  // namespace zevrin::service
