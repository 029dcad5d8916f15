/*
 * Answers questions about sessions and peers by asking sd-login afresh on each call. Strings from
 * the library pass through take(), which copies and frees them. A failed lookup comes back as no
 * value, or as false from startedByService().
 */
#include "local/linux/logind_sessions.h"

#include <systemd/sd-login.h>

#include <cstdlib>

namespace zevrin::local {

namespace {

std::optional<std::string> take(int rc, char* s) {
  std::optional<std::string> out;
  // An empty string counts as no answer, like a negative result code.
  if (rc >= 0 && s && *s) out = s;
  std::free(s);
  return out;
}

}  // namespace

std::optional<std::string> LogindSessions::sessionOf(const PeerCred& peer) {
  // sd-login reads pid 0 as the calling process, which would give this process's own session.
  if (peer.pid <= 0) return std::nullopt;
  char* s = nullptr;
  int rc = sd_pid_get_session(peer.pid, &s);
  return take(rc, s);
}

std::optional<std::string> LogindSessions::consoleSession() {
  char* s = nullptr;
  int rc = sd_seat_get_active("seat0", &s, nullptr);
  return take(rc, s);
}

std::optional<uid_t> LogindSessions::sessionUser(const std::string& session) {
  char* c = nullptr;
  int rc = sd_session_get_class(session.c_str(), &c);
  auto cls = take(rc, c);
  // The class is checked before the user id is fetched.
  if (!cls || *cls != "user") return std::nullopt;
  uid_t uid = 0;
  if (sd_session_get_uid(session.c_str(), &uid) < 0) return std::nullopt;
  return uid;
}

bool LogindSessions::startedByService(const PeerCred& peer) {
  if (peer.pid <= 0) return false;
  char* s = nullptr;
  int rc = sd_pid_get_unit(peer.pid, &s);
  auto unit = take(rc, s);
  return unit && *unit == kServiceUnit;
}

}  // namespace zevrin::local
