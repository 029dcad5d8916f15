// The restarts that an administrator asks of devices ("reboot" with a token
// of its own) and their agents' answers: the latest request of each device.
//
// Runs on the server's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "proto/msg.h"

namespace zevrin::signal {

class RestartRequests {
 public:
  struct Request {
    std::string token;
    std::string technician;
    int64_t delay = 0;
    bool cancel = false;
    std::string asked;  // RFC 3339
    bool answered = false;
    bool ok = false;
    std::string error;       // the agent's reason when not ok
    std::string answeredAt;  // RFC 3339
  };

  // The "reboot" message for a new request to the device; it becomes the
  // device's latest.
  proto::Msg ask(const std::string& deviceId, const std::string& technician, int64_t delay,
                 bool cancel, std::chrono::system_clock::time_point now);
  // The agent's "reboot" answer; false when it answers no request that is
  // still the device's latest (an unknown or older token).
  bool answer(const std::string& deviceId, const proto::Msg& reply,
              std::chrono::system_clock::time_point now);
  const Request* latest(const std::string& deviceId) const;

 private:
  std::map<std::string, Request> latest_;  // by device
};

}  // namespace zevrin::signal
