// A small parser for absolute URLs of the form
// scheme://[user[:password]@]host[:port][/path][?query][#fragment].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zevrin::net {

struct Url {
  std::string scheme;    // lower case
  bool hasUser = false;  // the text carried user information (even an empty one)
  std::string user;      // decoded
  bool hasPassword = false;
  std::string password;  // decoded
  std::string host;      // lower case; an IPv6 address without its brackets
  std::string port;      // decimal digits as written; empty when absent
  std::string path;      // escaped form as written; may be empty
  std::string query;     // without the '?'
  bool hasQuery = false;

  // The explicit port, else the scheme's default (80 for http and ws, 443 for
  // https and wss, 0 for other schemes).
  uint16_t portNumber() const;
  // Host (IPv6 in brackets) followed by ":port" when the text named a port.
  std::string hostPort() const;
  // Path ("/" when empty) with "?query" when there is one.
  std::string requestTarget() const;
};

Result<Url> parseUrl(std::string_view text);

// A text escaped for use as a query value: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte %XX (upper-case hex).
std::string queryEscape(std::string_view s);

// The HTTP(S) base address of a server address: trimmed, trailing "/"
// removed, and a ws:// (or http://) address as http://, a wss:// (or
// https://) one as https://; anything else unchanged.
std::string httpBase(std::string_view serverAddress);

// Whether host is an IP address literal (v4 or v6, without brackets).
bool isIpLiteral(std::string_view host);

}  // namespace zevrin::net
