// The HTTP side of what devices report and of what an administrator asks of
// them. Behind the admin token: "/api/devices" (the devices with their latest
// inventory snapshot, their log package and their last restart request),
// "/api/logs" (ask a device for its log package; download the latest one)
// and "/api/reboot" (schedule or cancel a restart), "/api/install" (turn a
// device's one-time support into a permanent installation). For agents:
// "/agent/logs?token=", the upload of a package with the token that the
// request for it carried.
//
// Runs on the server's thread only.
#pragma once

#include <optional>

#include "signal/config.h"
#include "signal/http_types.h"
#include "signal/relay.h"

namespace zevrin::signal {

class DeviceApi {
 public:
  // cfg and relay must outlive the handler.
  DeviceApi(const Config& cfg, Relay& relay) : cfg_(cfg), relay_(relay) {}

  // The answer when req's path is one of the above; none for other paths.
  std::optional<Response> handle(const Request& req);
  // Before the body of an upload is read: a refusal (not a POST, a token
  // that is not open), or none with room for a package.
  std::optional<Response> admit(const Request& head, BodyLimits& limits);

 private:
  Response devices(const Request& req);
  Response logs(const Request& req);
  Response reboot(const Request& req);
  Response install(const Request& req);
  Response upload(const Request& req);

  const Config& cfg_;
  Relay& relay_;
};

}  // namespace zevrin::signal
