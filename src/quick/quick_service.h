// The one-time service (the qsservice role): what the temporary service
// runs. It logs into the one-time folder's service log, runs the supervisor
// without tray, with a one-time helper, and the service socket, and watches
// the launcher: when the launcher's process has gone it stops its helper and
// removes its own registration, the program copy and the one-time folder.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace zevrin::quick {

// The exit code, or an error (bad flags, not started as a service).
Result<int> cmdQuickService(const std::vector<std::string>& args);

}  // namespace zevrin::quick
