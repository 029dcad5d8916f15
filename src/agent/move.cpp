// Where the server may move an installed agent.
#include "agent/agent.h"
#include "core/strings.h"
#include "net/url.h"

namespace zevrin {

bool moveAllowed(const std::string& address, const std::string& domains) {
  auto u = net::parseUrl(address);
  if (!u.ok() || u->scheme != "wss" || u->hasUser || u->host.empty()) return false;
  // The scheme is compared as written: "WSS://" is not accepted.
  if (!startsWith(address, "wss://")) return false;
  for (const std::string& d : splitFields(toLower(domains)))
    if (u->host == d || endsWith(u->host, "." + d)) return true;
  return false;
}

}  // namespace zevrin
