// The server's answers to plain HTTP requests: the console page's files
// below "/", the published releases below "/agent/", the admin interface at
// "/api/policy" and "/api/package", and the devices' reports and requests
// (device_api.h).
#pragma once

#include <optional>

#include "signal/config.h"
#include "signal/device_api.h"
#include "signal/http_types.h"
#include "signal/relay.h"

namespace zevrin::signal {

class HttpHandler {
 public:
  // cfg and relay must outlive the handler.
  HttpHandler(const Config& cfg, Relay& relay) : cfg_(cfg), relay_(relay), devices_(cfg, relay) {}

  Response handle(const Request& req);
  // Before a request's body is read (see HttpPeer::Owner::admit).
  std::optional<Response> admit(const Request& head, BodyLimits& limits) {
    return devices_.admit(head, limits);
  }

 private:
  Response policy(const Request& req);
  // An installer package for a company, to download.
  Response package(const Request& req);
  // The published releases: the manifest and the program files.
  Response releaseFile(const Request& req, const std::string& path);

  const Config& cfg_;
  Relay& relay_;
  DeviceApi devices_;
};

}  // namespace zevrin::signal
