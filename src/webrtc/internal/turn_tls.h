// TURN over TLS for libnice. libnice's own TLS relay type sends plain STUN
// over TCP (no TLS at all); so libnice is pointed, as a TURN-over-TCP server,
// at a relay of ours on the loopback address, which carries every connection
// that libnice opens there over TLS to the real TURN server. The server's
// certificate is checked against the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR as OpenSSL reads them) and the host of the turns: URL.
#pragma once

#ifndef ZEVRIN_WEBRTC_INTERNAL
#error "webrtc/internal/ is for the WebRTC stack, its tests and benchmarks only"
#endif

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/thread.h"

namespace zevrin::webrtc {

class TurnTlsRelay {
 public:
  // host: the name or address of the turns: URL (checked against the
  // certificate and sent as the TLS server name); ip, port: where the server
  // is reached; what: the URL, for the log.
  static Result<std::unique_ptr<TurnTlsRelay>> start(const std::string& host, const std::string& ip,
                                                     uint16_t port, const std::string& what);
  // stop().
  ~TurnTlsRelay();
  TurnTlsRelay(const TurnTlsRelay&) = delete;
  TurnTlsRelay& operator=(const TurnTlsRelay&) = delete;

  // The relay's port on 127.0.0.1, for libnice.
  uint16_t port() const { return port_; }
  // Waits (a few seconds at most) until the relay's first TLS connection to
  // the server is up: true. False when it failed; the relay then refuses
  // libnice's connections, so that libnice's gathering goes on without it.
  bool waitReady();
  // Closes every connection and joins the relay's thread; idempotent.
  void stop();

 private:
  struct State;
  TurnTlsRelay() = default;

  std::shared_ptr<State> st_;
  uint16_t port_ = 0;
  Thread thread_;
};

}  // namespace zevrin::webrtc
