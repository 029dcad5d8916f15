/*
 * Decides whether a peer belongs to the console by comparing sessions or, for a peer without one,
 * by its user and who started it.
 */
#include "local/login_sessions.h"

namespace zevrin::local {

std::optional<uid_t> LoginSessions::consoleUser() {
  auto console = consoleSession();
  if (!console || console->empty()) return std::nullopt;
  return sessionUser(*console);
}

bool inConsoleSession(LoginSessions& sessions, const PeerCred& peer) {
  auto console = sessions.consoleSession();
  if (!console || console->empty()) return false;
  auto own = sessions.sessionOf(peer);
  // A known session settles it: a peer in another session gets false even as the same user.
  if (own) return *own == *console;
  auto user = sessions.consoleUser();
  return user && *user == peer.uid && sessions.startedByService(peer);
}

}  // namespace zevrin::local
