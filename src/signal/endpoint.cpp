/*
 * Turns the -listen text into a socket endpoint, prints endpoints back as text, and derives the
 * key by which connections are counted per client.
 */
#include "signal/endpoint.h"

#include "core/strings.h"

namespace zevrin::signal {

Result<tcp::endpoint> parseListen(const std::string& s) {
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets come off below.
  size_t colon = s.rfind(':');
  if (colon == std::string::npos)
    return Error::make(sprintf("-listen %s: nedostaje port", s.c_str()));
  std::string host = s.substr(0, colon), portText = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return Error::make(sprintf("-listen %s: neispravna adresa %s", s.c_str(), host.c_str()));
  // At most five digits reach std::stoi, so it cannot throw: "99999" converts and is then over
  // 65535, while a sign or blank is caught before.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(portText) > 65535) {
    return Error::make(sprintf("-listen %s: neispravan port", s.c_str()));
  }
  return tcp::endpoint(addr, static_cast<uint16_t>(std::stoi(portText)));
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? cat("[", a.to_string(), "]:", ep.port()) : cat(a.to_string(), ":", ep.port());
}

std::string clientKey(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Bytes 8 to 15 are the lower 64 bits; zeroing them gives every host in one /64 the same key.
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace zevrin::signal
