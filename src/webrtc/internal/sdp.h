// The SDP that this answerer reads and writes: a browser's offer with one
// data-channel m-line ("UDP/DTLS/SCTP webrtc-datachannel"), and the answer.
#pragma once

#ifndef ZEVRIN_WEBRTC_INTERNAL
#error "webrtc/internal/ is for the WebRTC stack, its tests and benchmarks only"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace zevrin::webrtc {

enum class DtlsSetup { ActPass, Active, Passive };

// A media section of the offer that is not ours to accept (audio, video, a
// second application section): answered with port 0.
struct RejectedMedia {
  std::string type;   // "audio"
  std::string proto;  // "UDP/TLS/RTP/SAVPF"
  std::string fmt;    // "111 63 ..."
  std::string mid;
};

struct OfferDescription {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprintAlg;  // lower case, e.g. "sha-256"
  std::string fingerprint;     // upper-case hex pairs separated by colons
  DtlsSetup setup = DtlsSetup::ActPass;
  std::string mid;  // of the data-channel section
  uint16_t sctpPort = 5000;
  size_t maxMessageSize = 65536;  // RFC 8841 default when absent; 0 = no limit
  // "a=candidate:..." lines of the data-channel section (component 1, UDP,
  // no mDNS ".local" names), in offer order.
  std::vector<std::string> candidates;
  size_t skippedCandidates = 0;  // .local, TCP or other components
  bool bundle = false;           // the data section is in an a=group:BUNDLE
  // Position of the data section among the m-lines, and the others.
  size_t dataIndex = 0;
  std::vector<RejectedMedia> rejected;  // in m-line order, dataIndex not included
  std::vector<size_t> rejectedIndex;
};

// Parses an offer; an error names the first thing missing ("SDP ponude: nema ice-ufrag").
Result<OfferDescription> parseOffer(const std::string& sdp);

struct AnswerParams {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprint;              // sha-256, upper-case hex pairs with colons
  DtlsSetup setup = DtlsSetup::Active;  // ours: Active or Passive
  uint16_t sctpPort = 5000;
  size_t maxMessageSize = 262144;
  uint64_t sessionId = 0;
  std::vector<std::string> candidates;  // "a=candidate:..." lines
  bool endOfCandidates = false;
};

std::string buildAnswer(const OfferDescription& offer, const AnswerParams& p);

// The setup that the answerer takes for the offer's: actpass -> active,
// active -> passive, passive -> active.
DtlsSetup answerSetup(DtlsSetup offered);

// Normalises "ab:cd:..." to upper case; empty when it is not hex pairs with colons.
std::string normalizeFingerprint(const std::string& text);

}  // namespace zevrin::webrtc
