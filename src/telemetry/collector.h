// Collecting a snapshot of the computer: the seam between the telemetry loop
// and the system that it describes.
#pragma once

#include "telemetry/snapshot.h"

namespace zevrin::telemetry {

class Collector {
 public:
  virtual ~Collector() = default;
  // A new snapshot with the programs sorted and hashed. Takes at least the
  // second of the CPU measurement. Every source fails soft: what cannot be
  // read stays empty or zero and the rest is still filled in.
  virtual Snapshot collectTelemetry() = 0;
};

}  // namespace zevrin::telemetry
