// The temporary service of one-time support as the launcher and the service
// itself use it: registered for this run only (gone after a restart of the
// computer, never started by itself), started, stopped, asked and removed.
// A seam: the Linux implementation is a runtime systemd unit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace zevrin::quick {

inline constexpr const char* kQuickDisplayName = "Zevrin pomoć (jednokratno)";
inline constexpr const char* kQuickDescription =
    "Privremeni servis jednokratne udaljene pomoći; uklanja se kad se zatvori prozor programa.";

class TempService {
 public:
  virtual ~TempService() = default;
  // Registers the service running program with args, without restarts.
  virtual Error create(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual Error start() = 0;
  // Asks it to stop without waiting; false when it is not registered or
  // does not run, so that there is nothing to wait for.
  virtual Result<bool> sendStop() = 0;
  // It runs (or is still starting or stopping).
  virtual Result<bool> active() = 0;
  // Removes the registration (a missing one is no error).
  virtual Error remove() = 0;
};

// The system's temporary service called name.
std::unique_ptr<TempService> systemTempService(const std::string& name);

}  // namespace zevrin::quick
