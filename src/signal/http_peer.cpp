#include "signal/http_peer.h"

#include <chrono>

namespace zevrin::signal {

void HttpPeer::read() {
  parser_.emplace();
  parser_->header_limit(16 * 1024);
  parser_->body_limit(64 * 1024);
  stream_.expires_after(std::chrono::seconds(30));
  http::async_read(stream_, buf_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
}

void HttpPeer::onRead(beast::error_code ec) {
  if (ec) {
    stream_.close();
    return;
  }
  Request req = parser_->release();
  if (owner_.upgrade(stream_, req)) return;
  auto res = std::make_shared<Response>(owner_.answer(req));
  http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
    if (ec || !res->keep_alive()) {
      beast::error_code ig;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ig);
      self->stream_.close();
      return;
    }
    self->read();
  });
}

}  // namespace zevrin::signal
