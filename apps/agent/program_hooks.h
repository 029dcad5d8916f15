// What the agent program plugs into its roles: the X11 desktop or the demo
// platform with their clipboards, desktop notices, sessions, and the update
// cycle of the service with the given settings.
#pragma once

#include "agent/roles.h"
#include "update/update_cycle.h"

namespace zevrin {

ProgramHooks agentProgramHooks(const update::Settings& updates);

}  // namespace zevrin
