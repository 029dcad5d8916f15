/*
 * Routes a registered agent's message by type: telemetry goes to the inventory store, which may
 * reject it with a log line, and a restart answer to the restart list; other types are ignored.
 */
#include "signal/device_reports.h"

#include <chrono>

#include "core/log.h"
#include "signal/store.h"

namespace zevrin::signal {

void DeviceReports::fromAgent(const std::string& deviceId, const proto::Msg& m) {
  const auto now = std::chrono::system_clock::now();
  if (m.Type == "telemetry") {
    if (Error e = telemetry.put(deviceId, m.Data, now); !e.ok())
      logf("Uređaj %s: neispravna telemetrija: %s", groupID(deviceId).c_str(), e.text().c_str());
  } else if (m.Type == "reboot") {
    logf("Uređaj %s: restart %s", groupID(deviceId).c_str(), m.OK ? "prihvaćen" : m.Error.c_str());
    restarts.answer(deviceId, m, now);
  }
}

}  // namespace zevrin::signal
