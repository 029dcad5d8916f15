// The Boost.Beast types that the server's connections share: plain TCP
// streams, and HTTP requests and responses with their bodies as strings.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace zevrin::signal {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What a request may bring: its body's size and the time to read it whole.
struct BodyLimits {
  uint64_t body = 64 * 1024;
  std::chrono::seconds time{30};
};

inline std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

}  // namespace zevrin::signal
