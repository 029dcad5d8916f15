// Open connections per client and in all. Every accepted connection takes a
// slot, which it keeps while it lives, also once it became a WebSocket; a
// connection that finds no slot is answered 503 and closed at once, so that
// one client cannot use up the server's descriptors.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "signal/rate_limit.h"

namespace zevrin::signal {

class ConnectionLimits {
 public:
  class Slot;
  using SlotPtr = std::shared_ptr<const Slot>;

  // maxPerClient counts by clientKey().
  ConnectionLimits(int maxTotal, int maxPerClient);

  struct Verdict {
    SlotPtr slot;         // empty when refused
    std::string refusal;  // the 503 body: why
    bool report = false;  // log the refusal now (once a minute per client)
    int refused = 0;      // refusals the line covers
    std::string reason;   // for the log line
  };
  Verdict admit(const std::string& client, SteadyClock::time_point now);
  int open() const;

 private:
  struct Entry {
    int open = 0;
    int refused = 0;  // since the last report
    SteadyClock::time_point reported{};
  };
  struct State {
    int maxTotal, maxPerClient;
    int open = 0;
    std::map<std::string, Entry, std::less<>> clients;
    SteadyClock::time_point pruned{};
  };
  std::shared_ptr<State> st_;
};

// Who a connection comes from and its slot, handed on with the connection.
struct ConnectionInfo {
  std::string address;  // for the log: host:port
  std::string client;   // clientKey() of the address
  ConnectionLimits::SlotPtr slot;
};

}  // namespace zevrin::signal
