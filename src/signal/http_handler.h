// The server's answers to plain HTTP requests: the console page's files
// below "/" and the admin interface at "/api/policy".
#pragma once

#include "signal/config.h"
#include "signal/http_types.h"
#include "signal/relay.h"

namespace zevrin::signal {

class HttpHandler {
 public:
  // cfg and relay must outlive the handler.
  HttpHandler(const Config& cfg, Relay& relay) : cfg_(cfg), relay_(relay) {}

  Response handle(const Request& req);

 private:
  Response policy(const Request& req);

  const Config& cfg_;
  Relay& relay_;
};

}  // namespace zevrin::signal
