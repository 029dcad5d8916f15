// The agent's WebSocket client: one connection to the signalling server over
// ws:// or wss://, with a handshake time-out, a proxy taken from the
// environment (HTTPS_PROXY / HTTP_PROXY / NO_PROXY), a read limit, a read
// deadline, automatic pongs and serialized text writes.
//
// read() and writeText() block the calling thread; each connection runs its
// network I/O on one thread of its own, joined by close() or the destructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zevrin::net {

// Shared errors, recognisable through wraps with is():
const Error& errWsTimeout();  // a handshake, read, write or pong deadline passed
const Error& errWsClosed();   // the connection was closed (by close() or by the server)

struct WsDialOptions {
  // TCP connect, proxy tunnel, TLS and the HTTP upgrade together.
  std::chrono::milliseconds handshakeTimeout{15000};
  // Largest accepted message; a larger one ends the connection.
  size_t readLimit = 1 << 20;
  // Write deadline of each pong.
  std::chrono::milliseconds pongTimeout{10000};
};

class WsConn {
 public:
  // Dials url (ws:// or wss://, with path and optional query). For wss:// the
  // server certificate is checked against the system trust store and the host
  // name.
  static Result<std::shared_ptr<WsConn>> dial(const std::string& url,
                                              const WsDialOptions& opt = {});

  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // The next data message (text or binary). Fails when the connection closes
  // or is closed, at the read deadline, on an oversized message and when a
  // pong could not be sent. Only one reader at a time.
  Result<std::string> read();
  // Absolute deadline for read(); it applies to the read in progress too.
  // Without one, read() waits without limit.
  void setReadDeadline(std::chrono::steady_clock::time_point t);
  // Called on the connection's I/O thread for every ping received, before the
  // pong is sent (for instance to move the read deadline). Set it before the
  // first read().
  void onPing(std::function<void()> fn);
  // Sends text as one text frame within deadline. Safe against read(),
  // close() and other writers on other threads; writes are serialized.
  Error writeText(std::string_view text, std::chrono::milliseconds deadline);
  // Closes the connection from any thread; a blocked read() or writeText()
  // returns an error. Idempotent. The destructor closes too; do not destroy
  // the connection from inside its own onPing callback.
  void close();

  struct Impl;

 private:
  explicit WsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zevrin::net
