// The agent as the status socket sees it: its state, the one-time password
// and the end of its sessions, for the tray, the password window and the
// one-time window.
#pragma once

#include <memory>

#include "local/pipe_commands.h"

namespace zevrin {

class Agent;

// The status socket's handler for agent; it keeps the agent alive.
std::shared_ptr<local::StatusHandler> agentStatusHandler(std::shared_ptr<Agent> agent);

// The agent's state for the status socket's answers.
local::agentStatus agentStatusOf(Agent& agent);

}  // namespace zevrin
