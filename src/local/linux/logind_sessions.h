// Login sessions as systemd-logind knows them: a process's session from its
// control group, the console's as the active session of seat0, and a
// session's user for a session of the class "user" (a greeter's is
// nobody's). Whoever asks who is at the console asks here: the service's
// view of the console and the file channel's user too. The installed
// service's processes are those of its unit, ZevrinAgent.service, where only
// systemd and root can place a process.
#pragma once

#include "local/login_sessions.h"

namespace zevrin::local {

class LogindSessions : public LoginSessions {
 public:
  std::optional<std::string> sessionOf(const PeerCred& peer) override;
  std::optional<std::string> consoleSession() override;
  std::optional<uid_t> sessionUser(const std::string& session) override;
  bool startedByService(const PeerCred& peer) override;
};

// The unit of the installed service.
inline constexpr const char* kServiceUnit = "ZevrinAgent.service";

}  // namespace zevrin::local
