#include "local/login_sessions.h"

namespace zevrin::local {

bool inConsoleSession(LoginSessions& sessions, const PeerCred& peer) {
  auto console = sessions.consoleSession();
  if (!console || console->empty()) return false;
  auto own = sessions.sessionOf(peer);
  return own && *own == *console;
}

}  // namespace zevrin::local
