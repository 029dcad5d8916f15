// Login sessions as systemd-logind knows them: a process's session from its
// control group, the console's as the active session of seat0.
#pragma once

#include "local/login_sessions.h"

namespace zevrin::local {

class LogindSessions : public LoginSessions {
 public:
  std::optional<std::string> sessionOf(const PeerCred& peer) override;
  std::optional<std::string> consoleSession() override;
};

}  // namespace zevrin::local
