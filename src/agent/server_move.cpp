// Server moves: the server asks an installed agent to use another address;
// the agent tests the new address first and keeps the old one as fall-back.
#include "agent/server_address.h"
#include "agent/server_connection.h"
#include "core/log.h"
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

void ServerConnection::maybeMove(const std::string& rawAddress) {
  std::string address = normalizeServer(rawAddress);
  const bool same = address == identity_.config().Server;
  if (!opt_.Service || opt_.Quick || same) return;
  if (!moveAllowed(address, operatorDomains_)) {
    logf("Server traži prelazak na %s – odbijeno (dopušteno samo wss:// na %s)", address.c_str(),
         operatorDomains_.c_str());
    return;
  }
  if (stop_ || moving_.exchange(true)) return;
  moves_.spawn([this, address] {
    struct Clear {
      std::atomic<bool>& f;
      ~Clear() { f = false; }
    } clear{moving_};
    auto test = dial_ ? dial_(address + "/ws/agent")
                      : Result<std::shared_ptr<ServerLink>>(Error::make("nema načina spajanja"));
    if (!test.ok()) {
      logf("Nova adresa servera %s nije dostupna (%s) – ostajem na %s", address.c_str(),
           test.error().text().c_str(), serverURL().c_str());
      return;
    }
    (*test)->close();
    std::string old;
    {
      auto cfg = identity_.lock();
      old = cfg->Server;
      cfg->PrevServer = startsWith(old, "wss://") ? old : "";
      cfg->Server = address;
      cfg.saveConfig();
    }
    setServerURL(address);
    logf("Prelazim na adresu servera %s (stara %s ostaje kao rezerva)", address.c_str(),
         old.c_str());
    closeWS();
  });
}

}  // namespace zevrin
