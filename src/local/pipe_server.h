// The server side of a local channel: one request line and one response
// line per connection. Serving takes the channel's name first, and tries
// again while another process serves it. A slow or silent client holds up
// nobody else; each complete request is answered on a task of its own.
// Every exchange is bounded in time and size, and at most a fixed number of
// clients are served at once; more wait in the channel's queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "local/login_sessions.h"
#include "local/pipe_records.h"

namespace zevrin::local {

// Who may connect: every local user, or the system account (root) only.
enum class PipeAccess { EveryLocalUser, RootOnly };

// Answers one request; runs on the exchange's own task.
using PipeHandler = std::function<pipeResponse(const pipeRequest&)>;

class PipeServer {
 public:
  struct Options {
    // The channel's full name (a socket file on Linux).
    std::string path;
    PipeAccess access = PipeAccess::EveryLocalUser;
    // Decides pipeRequest::sameSession (the client is in the console
    // session); without it no client is.
    std::shared_ptr<LoginSessions> sessions;
    // Bounds each exchange from its connection to the last byte written.
    std::chrono::milliseconds exchangeTimeout{5000};
    // Between attempts to take a name that another process serves.
    std::chrono::milliseconds retryDelay{30000};
    // Clients served at once.
    size_t maxClients = 64;
  };

  PipeServer(Options opt, PipeHandler handler);
  // stop()
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Starts serving on a thread of its own, until stop(). Called once.
  void start();
  // Ends serving: drops the clients whose requests are still being read,
  // waits for the answers under way and gives up the name.
  void stop();
  // The name is taken and clients are served.
  bool serving() const;
  // Clients accepted and not yet done with.
  size_t clients() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zevrin::local
