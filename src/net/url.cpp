/*
 * Splits absolute URLs into their parts and builds from them the pieces a request needs, such as
 * the host with its port and the request target. parseUrl checks while it cuts, from the scheme
 * through the authority to path and query, and its errors go through bad, which masks credentials.
 * User name and password are stored decoded, path and query as written.
 */
#include "net/url.h"

#include <boost/asio/ip/address.hpp>

#include "core/strings.h"

namespace zevrin::net {
namespace {

// The address as an error may show it: user name and password (a proxy's
// credentials) never reach a log. Everything up to the last "@" counts as
// credentials, since a badly written password may hold any character.
std::string withoutCredentials(std::string_view text) {
  size_t sep = text.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

Error bad(std::string_view text, const std::string& why) {
  return Error::make(
      sprintf("neispravna adresa %s: %s", quote(withoutCredentials(text)).c_str(), why.c_str()));
}

bool schemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Characters of a registered host name (no escapes).
bool hostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

bool isIpLiteral(std::string_view host) {
  // The error_code overload reports a host name as a plain "no" instead of throwing.
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

Result<Url> parseUrl(std::string_view text) {
  // The loop variable is unsigned, as bytes from 0x80 up could otherwise be negative and pass for
  // control characters.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return bad(text, "nedopušteni znak");
  }
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad(text, "nedostaje shema");
  for (size_t i = 0; i < sep; i++) {
    if (!schemeChar(text[i], i == 0)) return bad(text, "neispravna shema");
  }
  u.scheme = toLower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);

  size_t authEnd = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);

  // The last "@" ends the credentials and the first colon in them ends the user name, so
  // "u:p@s:s@host" gives the user "u" and the password "p@s:s". Decoding comes after the cuts, so
  // an escaped "@" or colon never splits anything.
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auth = auth.substr(at + 1);
    size_t colon = info.find(':');
    auto user = percentDecode(info.substr(0, colon));
    auto password = percentDecode(colon == std::string_view::npos ? "" : info.substr(colon + 1));
    if (!user.ok() || !password.ok()) return bad(text, "neispravni korisnički podaci");
    u.hasUser = true;
    u.user = *user;
    if (colon != std::string_view::npos) {
      u.hasPassword = true;
      u.password = *password;
    }
  }

  std::string_view portText;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return bad(text, "nezatvorena zagrada u adresi");
    std::string_view ip = auth.substr(1, close - 1);
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(ip), ec);
    if (ec || !addr.is_v6()) return bad(text, "neispravna IPv6 adresa");
    u.host = toLower(ip);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad(text, "neispravan nastavak iza IPv6 adrese");
      portText = after.substr(1);
    }
  } else {
    size_t colon = auth.find(':');
    std::string_view host = auth.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = auth.substr(colon + 1);
      // A second colon means an IPv6 address without brackets, where the port could not be told
      // apart.
      if (portText.find(':') != std::string_view::npos) return bad(text, "neispravan port");
    }
    for (char c : host) {
      if (!hostChar(c)) return bad(text, "nedopušteni znak u imenu poslužitelja");
    }
    u.host = toLower(host);
  }
  if (u.host.empty()) return bad(text, "nedostaje ime poslužitelja");
  // "host:" with nothing after the colon counts as having no port.
  if (!portText.empty()) {
    // Five digits at most, so n cannot overflow before the range check; 99999 passes here and
    // fails below.
    if (portText.size() > 5) return bad(text, "neispravan port");
    unsigned long n = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return bad(text, "neispravan port");
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 65535) return bad(text, "neispravan port");
    u.port = std::string(portText);
  }

  // The fragment is cut off first and dropped, so a "?" inside it does not start a query.
  // "/a?b=1#c?d" gives the path "/a" and the query "b=1".
  size_t hash = tail.find('#');
  std::string_view beforeFrag = tail.substr(0, hash);
  size_t q = beforeFrag.find('?');
  u.path = std::string(beforeFrag.substr(0, q));
  if (q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(beforeFrag.substr(q + 1));
  }
  // Path and query stay escaped, but their escapes must be complete.
  if (!percentDecode(u.path).ok() || !percentDecode(u.query).ok())
    return bad(text, "neispravan znak %");
  return u;
}

uint16_t Url::portNumber() const {
  // The conversion relies on parseUrl having let through only digits up to 65535; a Url filled in
  // by hand must keep to that.
  if (!port.empty()) return static_cast<uint16_t>(std::stoul(port));
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::string Url::hostPort() const {
  // A colon in the host can only come from IPv6, since brackets are removed and hostChar refuses
  // colons.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string Url::requestTarget() const {
  std::string t = path.empty() ? "/" : path;
  if (hasQuery) t += "?" + query;
  return t;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, unsigned so that both hex indexes stay within 0 to 15: "č" in UTF-8
  // becomes "%C4%8D". A "+" turns into "%2B", because a bare one stands for a blank.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string httpBase(std::string_view serverAddress) {
  // The normalisation of server addresses: http(s) is written as ws(s).
  std::string s = trimSpace(serverAddress);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (startsWith(s, "http")) s = "ws" + s.substr(4);
  if (startsWith(s, "ws")) s = "http" + s.substr(2);
  return s;
}

}  // namespace zevrin::net
