// What ends the service's wait: the system's request to stop (SIGTERM, and
// SIGINT when started by hand under a service manager), or a restart that
// the service asks for itself (after an update). Constructed before any
// thread starts: it holds those signals back in every thread, so that only
// wait() sees them; child processes get them back.
#pragma once

#include <memory>

namespace zevrin::service {

enum class ServiceEvent { Stop, Restart, OwnerGone };

class ServiceEvents {
 public:
  ServiceEvents();
  ~ServiceEvents();
  ServiceEvents(const ServiceEvents&) = delete;
  ServiceEvents& operator=(const ServiceEvents&) = delete;

  // The next event.
  ServiceEvent wait();
  // From any thread, never blocks; one pending request is enough.
  void postRestart();
  // The process that a one-time service serves has ended (or never was).
  void postOwnerGone();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zevrin::service
