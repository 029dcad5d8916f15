// Which login session a local peer belongs to, and which session has the
// computer's screen and keyboard (the console). A seam: the logind
// implementation lives with the other Linux ones; tests configure their own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zevrin::local {

// Who is at the other end of a local socket, as the kernel reports it.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class LoginSessions {
 public:
  virtual ~LoginSessions() = default;
  // The session of the peer's process; none when it belongs to no session
  // or has gone.
  virtual std::optional<std::string> sessionOf(const PeerCred& peer) = 0;
  // The session active on the console seat; none when there is none.
  virtual std::optional<std::string> consoleSession() = 0;
};

// True when both are known and the peer's session is the console's.
bool inConsoleSession(LoginSessions& sessions, const PeerCred& peer);

}  // namespace zevrin::local
