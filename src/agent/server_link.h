// The seam to the signalling server: one connection, and the dialer that
// makes it. The WebSocket client implements it (ws_link.h); tests script it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zevrin {

// One connection to the signalling server. read() moves its own read
// deadline (90 s) on every message and every ping.
class ServerLink {
 public:
  virtual ~ServerLink() = default;
  // One reader at a time.
  virtual Result<std::string> read() = 0;
  // Safe from any thread: the link serializes writes itself.
  virtual Error writeText(std::string_view text, std::chrono::milliseconds deadline) = 0;
  // Ends the connection; a blocked read() or writeText() returns. Any thread.
  virtual void close() = 0;
};

// Dials url (with the "/ws/agent" path) as a WebSocket client.
using Dialer = std::function<Result<std::shared_ptr<ServerLink>>(const std::string& url)>;

}  // namespace zevrin
