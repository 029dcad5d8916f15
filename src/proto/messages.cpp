/*
 * Fills a fresh Msg for each kind of signalling message: typed sets the type and session ID, and
 * each builder adds its own fields, leaving the rest at their defaults.
 */
#include "proto/messages.h"

namespace zevrin::proto {

namespace {

Msg typed(const char* type, const std::string& sid) {
  Msg m;
  m.Type = type;
  m.SID = sid;
  return m;
}

}  // namespace

Msg bye(const std::string& sid, const std::string& error) {
  Msg m = typed("bye", sid);
  m.Error = error;
  return m;
}

Msg auth(const std::string& sid, const std::string& error) {
  Msg m = typed("auth", sid);
  // OK and Error come from the same argument, so they cannot contradict each other: an empty error
  // gives OK true, "busy" gives OK false with that text.
  m.OK = error.empty();
  m.Error = error;
  return m;
}

Msg connect(const std::string& sid, const std::string& password) {
  Msg m = typed("connect", sid);
  m.Password = password;
  return m;
}

Msg offer(const std::string& sid, const std::string& sdp) {
  Msg m = typed("offer", sid);
  m.SDP = sdp;
  return m;
}

Msg answer(const std::string& sid, const std::string& sdp) {
  Msg m = typed("answer", sid);
  m.SDP = sdp;
  return m;
}

}  // namespace zevrin::proto
