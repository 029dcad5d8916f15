// Restarts of the computer that a technician asks for through the server:
// the notice for the user, the decision on a "reboot" request, and the seam
// to the system's shutdown facility with a test implementation.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace zevrin::reboot {

// The system's answers, recognised through wrapping with is().
const Error& errNoPermission();      // "nema ovlasti za restart"
const Error& errShuttingDown();      // "računalo se već gasi"
const Error& errNothingScheduled();  // "nema zakazanog restarta"
const Error& errAlreadyScheduled();  // "restart ili gašenje je već zakazano"

inline constexpr int64_t kMaxDelay = 600;  // seconds

// "Računalo će se ponovno pokrenuti za 2 min. Pokrenuo ga je Ivo (udaljena
// podrška). Spremite otvorene dokumente.", at most 500 characters.
std::string rebootMessage(int64_t seconds, const std::string& technician);

// Schedules and cancels restarts of the computer.
class Rebooter {
 public:
  virtual ~Rebooter() = default;
  // A restart in seconds (0: at once) with the notice for the user;
  // errAlreadyScheduled while one is scheduled.
  virtual Error rebootSystem(int64_t seconds, const std::string& notice) = 0;
  // errNothingScheduled when there is nothing to cancel.
  virtual Error cancelReboot() = 0;
};

// A "reboot" request and the process it reached.
struct RebootRequest {
  std::string technician;
  int64_t delay = 0;
  bool cancel = false;
};
struct RebootMode {
  bool quick = false;    // a one-time instance
  bool service = false;  // the installed service's helper
  bool demo = false;
};

// Decides and carries out a request, logging as it goes ("Restart
// računala zatražio %s (odgoda %d s)", "Restart otkazuje %s", the demo line,
// "Restart: %v" on failure). The result is the reply: ok, or its error text.
Error handleReboot(const RebootRequest& r, const RebootMode& mode, Rebooter& rebooter);

// A rebooter that keeps the system's rules without touching the system:
// one scheduled restart at a time, an immediate one ends all further
// requests with errShuttingDown, and a refusal can be switched on.
class FakeRebooter : public Rebooter {
 public:
  struct Call {
    std::string op;  // "rebootSystem" or "cancelReboot"
    int64_t seconds = 0;
    std::string notice;
  };
  Error rebootSystem(int64_t seconds, const std::string& notice) override;
  Error cancelReboot() override;
  void refuse(bool on);
  bool scheduled();
  std::vector<Call> calls();

 private:
  std::mutex mu_;
  bool refuse_ = false;
  bool scheduled_ = false;
  bool goingDown_ = false;
  std::vector<Call> calls_;
};

}  // namespace zevrin::reboot
