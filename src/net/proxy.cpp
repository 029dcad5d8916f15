/*
 * Decides from environment variables whether a connection goes through a proxy and which one. The
 * scheme of the target picks the variable, the NO_PROXY list is then tested against the host, and
 * only a setting that applies is parsed.
 */
#include "net/proxy.h"

#include <cstdlib>

#include "core/strings.h"

namespace zevrin::net {
namespace {

std::string envAny(const char* upper, const char* lower) {
  // An empty variable counts as unset, so the lower-case name still gets its turn.
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// An entry without its port: "host:port" -> "host", "[v6]:port" -> "v6".
std::string stripPort(std::string e) {
  if (!e.empty() && e[0] == '[') {
    size_t close = e.find(']');
    return close == std::string::npos ? e.substr(1) : e.substr(1, close - 1);
  }
  size_t colon = e.find(':');
  // Only a single colon marks a port: "host:80" gives "host", while "fe80::1" stays whole.
  if (colon != std::string::npos && e.find(':', colon + 1) == std::string::npos) {
    return e.substr(0, colon);
  }
  return e;  // a bare IPv6 address or no port
}

}  // namespace

bool noProxyExcludes(std::string_view noProxy, std::string_view hostIn) {
  std::string host = toLower(hostIn);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string_view part = noProxy.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // One past the end finishes the loop after the last entry.
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    std::string e = toLower(trimSpace(part));
    if (e.empty()) continue;
    if (e == "*") return true;
    e = stripPort(e);
    if (e.empty()) continue;
    if (e[0] == '.') {
      if (endsWith(host, e)) return true;
      continue;
    }
    if (startsWith(e, "*.")) {
      if (endsWith(host, e.substr(1))) return true;
      continue;
    }
    // The added dot keeps matches on label borders: "example.com" covers "a.example.com" but not
    // "myexample.com".
    if (host == e || endsWith(host, "." + e)) return true;
  }
  return false;
}

Result<std::optional<Url>> proxyFromEnvironment(const Url& target) {
  bool secure = target.scheme == "wss" || target.scheme == "https";
  std::string setting =
      secure ? envAny("HTTPS_PROXY", "https_proxy") : envAny("HTTP_PROXY", "http_proxy");
  setting = trimSpace(setting);
  if (setting.empty()) return std::optional<Url>();
  if (noProxyExcludes(envAny("NO_PROXY", "no_proxy"), target.host)) return std::optional<Url>();
  std::string text = contains(setting, "://") ? setting : "http://" + setting;
  auto u = parseUrl(text);
  if (!u.ok()) return Error::wrap("proxy", u.error());
  if (u->scheme != "http") {
    return Error::make(sprintf("proxy: nepodržana vrsta proxyja %s", quote(u->scheme).c_str()));
  }
  return std::optional<Url>(*u);
}

}  // namespace zevrin::net
