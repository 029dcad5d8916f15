// Socket addresses of the server as the -listen flag writes them and as the
// logs show them.
#pragma once

#include <string>

#include "core/error.h"
#include "signal/http_types.h"

namespace zevrin::signal {

// "host:port", "[v6]:port", ":port" (all interfaces) or "localhost:port".
Result<tcp::endpoint> parseListen(const std::string& s);
// host:port, or [v6]:port.
std::string endpointText(const tcp::endpoint& ep);

}  // namespace zevrin::signal
