// One plain HTTP connection: requests are read one after another (header
// and body bounded, each within a time-out) and answered in turn, until a
// request opens a WebSocket and the owner takes the connection over.
#pragma once

#include <memory>
#include <optional>

#include "signal/http_types.h"

namespace zevrin::signal {

class HttpPeer : public std::enable_shared_from_this<HttpPeer> {
 public:
  // Where the connection's requests go.
  class Owner {
   public:
    // Takes the connection over, moving from stream and req, when req opens
    // one of the server's WebSockets; false leaves the request to answer().
    virtual bool upgrade(beast::tcp_stream& stream, Request& req) = 0;
    virtual Response answer(const Request& req) = 0;

   protected:
    ~Owner() = default;
  };

  // owner must outlive the connection.
  HttpPeer(tcp::socket&& s, Owner& owner) : owner_(owner), stream_(std::move(s)) {}
  void start() { read(); }

 private:
  void read();
  void onRead(beast::error_code ec);

  Owner& owner_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace zevrin::signal
