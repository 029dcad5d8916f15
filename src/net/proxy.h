// The proxy for a connection, taken from the environment: HTTPS_PROXY for
// secure targets (wss, https), HTTP_PROXY for plain ones (ws, http), unless
// NO_PROXY excludes the host. Upper-case names win over lower-case ones.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "net/url.h"

namespace zevrin::net {

// The proxy to use for target, none when no proxy applies; an error when the
// proxy setting cannot be parsed or names an unsupported kind of proxy (only
// http:// proxies, or host:port, are supported).
Result<std::optional<Url>> proxyFromEnvironment(const Url& target);

// Whether a NO_PROXY value excludes host: a comma-separated list of host
// names, "*" for every host, or domains; "example.com" matches that host and
// its subdomains, ".example.com" only subdomains. Ports in entries are ignored.
bool noProxyExcludes(std::string_view noProxy, std::string_view host);

}  // namespace zevrin::net
