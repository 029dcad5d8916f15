// The Linux collector: the sources of telemetry/linux/sources.h put together.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "telemetry/collector.h"

namespace zevrin::telemetry {

struct LinuxCollectorOptions {
  std::string agentVersion;
  std::string arch;        // as the agent reports its platform, e.g. "amd64"
  std::string root = "/";  // a fixture tree in tests
  Clock* clock = nullptr;  // the CPU measurement's sleep; systemClock() when null
  Clock::duration cpuInterval = std::chrono::seconds(1);
  // The time of the snapshot; the system's clock when empty.
  std::function<TimePoint()> now;
  // The computer's name; gethostname when empty.
  std::function<std::string()> hostname;
};

// Each source that fails is logged once per collector ("Telemetrija: %s: %v"
// with the source and the error); its field stays empty.
std::unique_ptr<Collector> newLinuxCollector(LinuxCollectorOptions opt);

}  // namespace zevrin::telemetry
