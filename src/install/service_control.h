// The system's service manager as the installation uses it: registering the
// agent's service, its recovery after failures, starting, stopping, asking
// its state and removing it. A seam: the Linux implementation manages a
// systemd unit.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"

namespace zevrin::install {

// The states of a registered service, numbered as service managers report
// them to people.
enum class RunState {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

struct ServiceQuery {
  bool installed = false;
  RunState state = RunState::Stopped;  // when installed
};

// What the service runs and how people see it.
struct ServiceSpec {
  std::string displayName;
  std::string description;
  std::string program;   // the installed program file
  std::string argument;  // its one argument, "service"
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The service's name.
  virtual std::string name() const = 0;
  // Registers the service with automatic start, or, when it exists, sets
  // its program, automatic start and display name and keeps the rest; then
  // its recovery. Errors: "upravitelj servisa: ...", "stvaranje servisa:
  // ...", "izmjena servisa: ...", "oporavak servisa: ...".
  virtual Error install(const ServiceSpec& spec) = 0;
  // Restarts after a failure, also after an exit with a non-zero code.
  virtual Error setRecovery() = 0;
  // True when the service restarts after failures as setRecovery() sets it.
  // errNoService() when there is no service, or no service manager.
  virtual Result<bool> recoveryIntact() = 0;
  // Starts the service; "pokretanje servisa: ...".
  virtual Error start() = 0;
  // Asks a running service to stop, without waiting.
  virtual Error sendStop() = 0;
  // An error only when the service manager cannot be asked.
  virtual Result<ServiceQuery> query() = 0;
  // Removes the service's registration.
  virtual Error remove() = 0;
};

// The system's service manager for the service called name.
std::unique_ptr<ServiceControl> systemServices(const std::string& name);

// The service manager cannot be reached, or the service is not registered.
const Error& errNoService();

// Stops the service and waits for it up to timeout (polling every 300 ms),
// then another 500 ms. A service that is not registered counts as stopped.
// "servis se nije zaustavio na vrijeme" when the time passes first.
Error stopService(ServiceControl& services, std::chrono::milliseconds timeout);
// The state as people read it: "radi", "zaustavljen", "pokreće se",
// "stanje N", "nije instaliran" or "nepoznato".
std::string serviceState(ServiceControl& services);
// Puts the recovery settings back when someone changed them, and says so in
// the log. Quiet without service manager or service.
void ensureRecovery(ServiceControl& services);

}  // namespace zevrin::install
