// The data channel establishment protocol (RFC 8832) and the payload
// protocol identifiers of WebRTC data channels (RFC 8831).
#pragma once

#ifndef ZEVRIN_WEBRTC_INTERNAL
#error "webrtc/internal/ is for the WebRTC stack, its tests and benchmarks only"
#endif

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zevrin::webrtc::dcep {

// SCTP payload protocol identifiers.
constexpr uint32_t kPpidControl = 50;
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;

// Message types.
constexpr uint8_t kAck = 0x02;
constexpr uint8_t kOpen = 0x03;

enum class Reliability {
  Reliable,  // retransmitted until acknowledged
  Rexmit,    // partial reliability: at most `reliabilityParam` retransmissions
  Timed,     // partial reliability: abandoned after `reliabilityParam` ms
};

// The parameters of a DATA_CHANNEL_OPEN message.
struct OpenParams {
  bool ordered = true;
  Reliability reliability = Reliability::Reliable;
  uint32_t reliabilityParam = 0;
  uint16_t priority = 0;
  std::string label;
  std::string protocol;
};

// Parses a DATA_CHANNEL_OPEN message (type byte included).
Result<OpenParams> parseOpen(std::string_view msg);
// Builds a DATA_CHANNEL_OPEN message.
std::string buildOpen(const OpenParams& p);
// The one-byte DATA_CHANNEL_ACK message.
std::string buildAck();

}  // namespace zevrin::webrtc::dcep
