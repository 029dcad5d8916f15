// The seams between the agent and the outside world that tests replace:
// the server connection, the user notice and the live sessions.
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
  virtual Result<std::string> read() = 0;
  virtual Error writeText(std::string_view text, std::chrono::milliseconds deadline) = 0;
  // Ends the connection; a blocked read() returns. Any thread.
  virtual void close() = 0;
};

// Dials url (with the "/ws/agent" path) as a WebSocket client.
using Dialer = std::function<Result<std::shared_ptr<ServerLink>>(const std::string& url)>;

// A notice to the user of this computer's desktop session.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Error notify(const std::string& title, const std::string& text) = 0;
};

// A live support session as the agent's bookkeeping sees it.
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  virtual void close(const std::string& reason, bool notify) = 0;
  // Whether close has begun (it may end a session before it is listed).
  virtual bool closed() const { return false; }
  virtual const std::string& technician() const = 0;
};

}  // namespace zevrin
