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
  // The user logged on in session; none when nobody is (a greeter's or a
  // lock screen's session) or the session is not known.
  virtual std::optional<uid_t> sessionUser(const std::string&) { return std::nullopt; }
  // The user logged on in the console session; none when nobody is.
  std::optional<uid_t> consoleUser();
  // The peer is a process that the installed service started (the tray it
  // runs for the console's user), outside every session.
  virtual bool startedByService(const PeerCred&) { return false; }
};

// True when both are known and the peer's session is the console's, or when
// the peer belongs to no session, the installed service started it and it
// runs as the console session's user: the service starts the tray so.
bool inConsoleSession(LoginSessions& sessions, const PeerCred& peer);

}  // namespace zevrin::local
