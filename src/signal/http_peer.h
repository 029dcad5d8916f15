// One plain HTTP connection: requests are read one after another (header
// and body bounded, each within a time-out) and answered in turn, until a
// request opens a WebSocket and the owner takes the connection over. The
// owner sees each header before the body is read: it may refuse the request
// at once, or give its body more room. A connection that sends nothing at
// all is closed after a shorter time.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "signal/connection_limits.h"
#include "signal/http_types.h"

namespace zevrin::signal {

class HttpPeer : public std::enable_shared_from_this<HttpPeer> {
 public:
  // Where the connection's requests go.
  class Owner {
   public:
    // Takes the connection over, moving from stream and req, when req opens
    // one of the server's WebSockets; false leaves the request to answer().
    virtual bool upgrade(beast::tcp_stream& stream, Request& req, ConnectionInfo& info) = 0;
    virtual Response answer(const Request& req) = 0;
    // Before the body of head is read: a refusal to send at once (the body
    // is then not read, and the connection closes), or none, with limits
    // raised where this request needs more.
    virtual std::optional<Response> admit(const Request& head, BodyLimits& limits) = 0;

   protected:
    ~Owner() = default;
  };

  // owner must outlive the connection; the first byte must come within
  // silentTimeout.
  HttpPeer(tcp::socket&& s, Owner& owner, ConnectionInfo info,
           std::chrono::milliseconds silentTimeout)
      : owner_(owner),
        stream_(std::move(s)),
        info_(std::move(info)),
        silentTimeout_(silentTimeout) {}
  void start();

 private:
  void read();
  void onHeader(beast::error_code ec);
  void onRead(beast::error_code ec);
  // Sends a refusal, then reads and drops what the client still sends (for
  // a while), so that it sees the answer rather than a reset connection.
  void refuse(Response res);
  void drain();

  Owner& owner_;
  beast::tcp_stream stream_;
  ConnectionInfo info_;
  std::chrono::milliseconds silentTimeout_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 16 * 1024> scratch_;  // what drain() drops
};

}  // namespace zevrin::signal
