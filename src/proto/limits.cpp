/*
 * Measures the texts and lists of a signalling message and stops at the first one over its limit.
 * Two helpers turn a size and its maximum into success or an error naming the field; checkSizes
 * runs them over the plain texts first, then over the ICE servers.
 */
#include "proto/limits.h"

#include <string>

#include "core/strings.h"

namespace zevrin::proto {

namespace {

// A size equal to max passes: a sid of 128 bytes is accepted, one of 129 is refused. Bytes are
// counted, not characters.
Error tooLong(const char* field, size_t n, size_t max) {
  if (n <= max) return {};
  return Error::make(sprintf("polje \"%s\" je predugo (%zu bajtova, najviše %zu)", field, n, max));
}

Error tooMany(const char* field, size_t n, size_t max) {
  if (n <= max) return {};
  return Error::make(sprintf("polje \"%s\" ima previše stavki (%zu, najviše %zu)", field, n, max));
}

}  // namespace

Error checkSizes(const Msg& m) {
  // value is a reference, so a long sdp is measured without a copy. A field without a row here is
  // not measured.
  struct Text {
    const char* field;
    const std::string& value;
    size_t max;
  } texts[] = {
      {"sid", m.SID, kMaxSid},
      {"technician", m.Technician, kMaxTechnician},
      {"password", m.Password, kMaxPassword},
      {"id", m.ID, kMaxId},
      {"secret", m.Secret, kMaxSecret},
      {"enrollKey", m.EnrollKey, kMaxEnrollKey},
      {"token", m.Token, kMaxToken},
      {"server", m.Server, kMaxServer},
      {"error", m.Error, kMaxError},
      {"sdp", m.SDP, kMaxSdp},
  };
  for (const Text& t : texts)
    if (Error e = tooLong(t.field, t.value.size(), t.max); !e.ok()) return e;
  if (Error e = tooMany("iceServers", m.ICEServers.size(), kMaxIceServers); !e.ok()) return e;
  // The count check above bounds this loop to 8 servers, and the one inside bounds each to 8 URLs.
  for (const ICEServer& s : m.ICEServers) {
    if (Error e = tooMany("urls", s.URLs.size(), kMaxIceUrls); !e.ok()) return e;
    for (const std::string& u : s.URLs)
      if (Error e = tooLong("urls", u.size(), kMaxIceText); !e.ok()) return e;
    if (Error e = tooLong("username", s.Username.size(), kMaxIceText); !e.ok()) return e;
    if (Error e = tooLong("credential", s.Credential.size(), kMaxIceText); !e.ok()) return e;
  }
  return {};
}

}  // namespace zevrin::proto
