/*
 * Stops the service, words its state for people and repairs its recovery settings. Each function
 * first asks the given ServiceControl and acts on the reply, and none of them keeps state between
 * calls. The one shared object is the errNoService() error, which ensureRecovery() recognises in
 * order to stay quiet.
 */
#include "install/service_control.h"

#include <thread>

#include "core/log.h"
#include "core/strings.h"

namespace zevrin::install {

const Error& errNoService() {
  static const Error e = Error::make("servis nije instaliran");
  return e;
}

Error stopService(ServiceControl& services, std::chrono::milliseconds timeout) {
  auto q = services.query();
  if (!q.ok()) return Error::wrap("upravitelj servisa", q.error());
  if (!q->installed || q->state == RunState::Stopped) return {};
  // A stop already under way is only waited for, not requested again.
  if (q->state != RunState::StopPending) {
    if (Error e = services.sendStop(); !e.ok()) return Error::wrap("zaustavljanje servisa", e);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before each sleep, so a wait may overrun the timeout by one pause; a timeout of 0
    // fails right after the request.
    if (std::chrono::steady_clock::now() >= deadline)
      return Error::make("servis se nije zaustavio na vrijeme");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    q = services.query();
    if (!q.ok() || !q->installed || q->state == RunState::Stopped) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return {};
}

std::string serviceState(ServiceControl& services) {
  auto q = services.query();
  if (!q.ok()) return "nepoznato";
  if (!q->installed) return "nije instaliran";
  switch (q->state) {
    case RunState::Stopped:
      return "zaustavljen";
    case RunState::StartPending:
      return "pokreće se";
    case RunState::Running:
      return "radi";
    default:
      // Covers the remaining states by number, so Paused gives "stanje 7".
      return sprintf("stanje %d", static_cast<int>(q->state));
  }
}

void ensureRecovery(ServiceControl& services) {
  auto intact = services.recoveryIntact();
  if (!intact.ok()) {
    // Any other error falls through, and the settings are written without knowing their state.
    if (intact.error().is(errNoService())) return;
  } else if (*intact) {
    return;
  }
  if (Error e = services.setRecovery(); !e.ok())
    logf("Postavke ponovnog pokretanja servisa: %s", e.text().c_str());
  else
    logf("Postavke ponovnog pokretanja servisa su bile izmijenjene – vraćene");
}

}  // namespace zevrin::install
