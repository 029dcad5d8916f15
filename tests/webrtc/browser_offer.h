// An offer as Chromium writes it for data channels only: BUNDLE, one
// application m-line, host (also an mDNS name), TCP and relay candidates.
#pragma once

namespace zevrin::testing {

inline constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2113937151 10.77.0.1 50000 typ host generation 0 network-cost 999\r\n"
    "a=candidate:2 1 udp 2113937151 1f2e3d4c-aaaa-bbbb-cccc-1234567890ab.local 50001 typ host "
    "generation 0\r\n"
    "a=candidate:3 1 tcp 1518280447 10.77.0.1 9 typ host tcptype active generation 0\r\n"
    "a=candidate:4 1 udp 41885439 10.77.0.1 60000 typ relay raddr 0.0.0.0 rport 0 generation 0\r\n"
    "a=ice-ufrag:AbCd\r\n"
    "a=ice-pwd:0123456789012345678901\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "ab:CD:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
    "AB\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

}  // namespace zevrin::testing
