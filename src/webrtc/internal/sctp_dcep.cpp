/*
 * Converts between the DATA_CHANNEL_OPEN wire format and OpenParams, and builds the one-byte ACK.
 * The parser first makes sure that the fixed header is there, reads its fields at fixed offsets,
 * and checks both string lengths against the message before it cuts the strings out. The builder
 * writes the same fields in the same order, so the two must change together.
 */
#include "webrtc/internal/sctp_dcep.h"

#include "core/strings.h"

namespace zevrin::webrtc::dcep {

namespace {

// Type (1), channel type (1), priority (2), reliability parameter (4), label length (2) and
// protocol length (2); the label starts right after.
constexpr size_t kOpenHeader = 12;
constexpr uint8_t kUnorderedBit = 0x80;

// Big-endian; the caller must have checked that at + 1 is inside s. The casts keep a byte above
// 0x7f from being sign-extended: 0x01 0x80 gives 384.
uint16_t get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

uint32_t get32(std::string_view s, size_t at) {
  return (uint32_t{get16(s, at)} << 16) | get16(s, at + 2);
}

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v >> 16));
  put16(s, static_cast<uint16_t>(v & 0xffff));
}

}  // namespace

Result<OpenParams> parseOpen(std::string_view msg) {
  if (msg.size() < kOpenHeader) {
    return Error::make(sprintf("DATA_CHANNEL_OPEN prekratak (%zu B)", msg.size()));
  }
  if (static_cast<uint8_t>(msg[0]) != kOpen) {
    return Error::make(
        sprintf("nije DATA_CHANNEL_OPEN (vrsta 0x%02x)", static_cast<uint8_t>(msg[0])));
  }
  OpenParams p;
  uint8_t type = static_cast<uint8_t>(msg[1]);
  // The top bit is independent of the reliability kind: type 0x81 is unordered, and the remaining
  // 0x01 selects Rexmit.
  p.ordered = (type & kUnorderedBit) == 0;
  switch (type & ~kUnorderedBit) {
    case 0x00:
      p.reliability = Reliability::Reliable;
      break;
    case 0x01:
      p.reliability = Reliability::Rexmit;
      break;
    case 0x02:
      p.reliability = Reliability::Timed;
      break;
    default:
      return Error::make(sprintf("nepoznata vrsta kanala 0x%02x", type));
  }
  p.priority = get16(msg, 2);
  // A reliable channel has no use for the parameter, so whatever the peer sent is read as 0;
  // buildOpen writes 0 for it too.
  p.reliabilityParam = p.reliability == Reliability::Reliable ? 0 : get32(msg, 4);
  size_t labelLen = get16(msg, 8);
  size_t protocolLen = get16(msg, 10);
  // Each length is at most 65535 and the sum is a size_t, so it can't wrap.
  if (kOpenHeader + labelLen + protocolLen > msg.size()) {
    return Error::make(
        sprintf("DATA_CHANNEL_OPEN: oznaka (%zu B) i protokol (%zu B) ne stanu u %zu B", labelLen,
                protocolLen, msg.size()));
  }
  p.label.assign(msg.substr(kOpenHeader, labelLen));
  p.protocol.assign(msg.substr(kOpenHeader + labelLen, protocolLen));
  return p;
}

std::string buildOpen(const OpenParams& p) {
  std::string s;
  s.reserve(kOpenHeader + p.label.size() + p.protocol.size());
  s.push_back(static_cast<char>(kOpen));
  uint8_t type = 0;
  if (p.reliability == Reliability::Rexmit) type = 0x01;
  if (p.reliability == Reliability::Timed) type = 0x02;
  if (!p.ordered) type |= kUnorderedBit;
  s.push_back(static_cast<char>(type));
  put16(s, p.priority);
  put32(s, p.reliability == Reliability::Reliable ? 0 : p.reliabilityParam);
  put16(s, static_cast<uint16_t>(p.label.size()));
  put16(s, static_cast<uint16_t>(p.protocol.size()));
  s += p.label;
  s += p.protocol;
  return s;
}

std::string buildAck() {
  return std::string(1, static_cast<char>(kAck));
}

}  // namespace zevrin::webrtc::dcep
