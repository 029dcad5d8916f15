#include "signal/fields.h"

#include <cstddef>
#include <string>

#include "core/strings.h"

namespace zevrin::signal {

namespace {

struct Bound {
  const char* key;
  std::string proto::Msg::*field;
  size_t max;
};

// In bytes. Each bound is far above what an honest peer sends.
constexpr Bound kBounds[] = {
    {"type", &proto::Msg::Type, 32},       // the longest type has 10 letters
    {"id", &proto::Msg::ID, 64},           // nine digits, typed with blanks
    {"secret", &proto::Msg::Secret, 128},  // 32 hexadecimal digits
    {"enrollKey", &proto::Msg::EnrollKey, 256},
    {"name", &proto::Msg::Name, 255},  // a DNS host name has at most 253
    {"customer", &proto::Msg::Customer, 256},
    {"os", &proto::Msg::OS, 64},               // "windows/amd64"
    {"version", &proto::Msg::Version, 64},     // "0.6.6"
    {"server", &proto::Msg::Server, 1024},     // one URL
    {"sid", &proto::Msg::SID, 64},             // 32 hexadecimal digits
    {"password", &proto::Msg::Password, 256},  // the agent's are 8 characters
    {"token", &proto::Msg::Token, 256},
    {"technician", &proto::Msg::Technician, 256},  // a person's display name
    // An offer or answer with every ICE candidate of a host with many
    // interfaces stays below 64 KiB.
    {"sdp", &proto::Msg::SDP, 256 * 1024},
    {"error", &proto::Msg::Error, kMaxErrorText},  // one sentence
};

}  // namespace

Error checkFieldSizes(const proto::Msg& m) {
  for (const Bound& b : kBounds) {
    if ((m.*b.field).size() > b.max)
      return Error::make(sprintf("polje %s je predugo (najviše %zu bajtova)", b.key, b.max));
  }
  return {};
}

std::string cutText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  static constexpr std::string_view kMark = "…";
  size_t end = max > kMark.size() ? max - kMark.size() : 0;
  // Back to the first byte of a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
  return std::string(s.substr(0, end)) + std::string(kMark);
}

}  // namespace zevrin::signal
