// What the server keeps of devices beyond their identity: the latest
// inventory snapshot, the log packages asked for with their upload tokens,
// and the restarts asked with their answers. In memory, on the server's
// thread only.
#pragma once

#include <string>

#include "proto/msg.h"
#include "signal/log_uploads.h"
#include "signal/restart_requests.h"
#include "signal/telemetry_store.h"

namespace zevrin::signal {

struct DeviceReports {
  TelemetryStore telemetry;
  LogUploads logs;
  RestartRequests restarts;

  // A registered agent's "telemetry" or "reboot" (answer), logged as it goes.
  void fromAgent(const std::string& deviceId, const proto::Msg& m);
};

}  // namespace zevrin::signal
