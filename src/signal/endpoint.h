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
// The client that limits per address count by: an IPv4 address as it is
// (also when it comes mapped into IPv6), an IPv6 address by its /64 network,
// the block that one subscriber gets ("2001:db8:1:2::/64").
std::string clientKey(const boost::asio::ip::address& a);

}  // namespace zevrin::signal
