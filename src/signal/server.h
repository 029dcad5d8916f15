// The reference signalling server: agents at "/ws/agent", technicians'
// consoles at "/ws/console", the console page at "/" and the admin
// interface at "/api/policy".
//
// All connection handling runs on the one thread that calls run(); the
// server's state is touched only there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "signal/config.h"

namespace zevrin::signal {

class Server {
 public:
  // Loads the state file and binds the listening socket.
  static Result<std::unique_ptr<Server>> start(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address as host:port ([v6]:port).
  std::string address() const;
  uint16_t port() const;
  // Serves until stop(); call from one thread only.
  void run();
  // Ends run(); safe from any thread and more than once.
  void stop();
  // SIGINT and SIGTERM end run().
  void stopOnSignals();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zevrin::signal
