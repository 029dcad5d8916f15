/*
 * Runs one HTTP connection as a chain of asynchronous steps: start() waits for the first bytes,
 * read() and onHeader() take the header, onRead() has the owner upgrade or answer, and a
 * kept-alive connection goes back to read(). A request that the owner or the size limit turns down
 * goes to refuse() and drain() instead. Each completion handler holds a shared pointer to the
 * peer, which keeps it alive while an operation is pending.
 */
#include "signal/http_peer.h"

#include <chrono>
#include <cstdint>
#include <limits>

namespace zevrin::signal {

namespace {
// How long a refused client may go on sending before the connection closes.
constexpr std::chrono::seconds kDrainTime{5};
}  // namespace

void HttpPeer::start() {
  // Only this first wait uses silentTimeout_; once bytes arrive, read() sets its own time limit.
  // The bytes stay in buf_, where the parser finds them.
  stream_.expires_after(silentTimeout_);
  stream_.async_read_some(buf_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) {
                              self->stream_.close();
                              return;
                            }
                            self->buf_.commit(n);
                            self->read();
                          });
}

void HttpPeer::read() {
  // A parser serves one message, so each request on the connection gets a new one; buf_ is kept,
  // as it may already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(16 * 1024);
  // The parser would refuse a declared length over its limit without a
  // word; onHeader() answers it instead, with the limit of this request.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  stream_.expires_after(BodyLimits{}.time);
  http::async_read_header(
      stream_, buf_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void HttpPeer::onHeader(beast::error_code ec) {
  if (ec) {
    stream_.close();
    return;
  }
  BodyLimits limits;
  if (auto refusal = owner_.admit(parser_->get(), limits)) {
    refuse(std::move(*refusal));
    return;
  }
  if (auto declared = parser_->content_length(); declared && *declared > limits.body) {
    Response r{http::status::payload_too_large, parser_->get().version()};
    r.set(http::field::server, "zevrin-signal");
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = "zahtjev je prevelik\n";
    r.prepare_payload();
    refuse(std::move(r));
    return;
  }
  // A chunked body is counted as it comes.
  parser_->body_limit(limits.body);
  stream_.expires_after(limits.time);
  if (parser_->is_done()) {
    onRead({});
    return;
  }
  http::async_read(stream_, buf_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
}

void HttpPeer::onRead(beast::error_code ec) {
  if (ec) {
    stream_.close();
    return;
  }
  Request req = parser_->release();
  // Once the owner has taken the stream over for an upgrade, nothing more may be read or written
  // here.
  if (owner_.upgrade(stream_, req, info_)) return;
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

void HttpPeer::refuse(Response res) {
  auto r = std::make_shared<Response>(std::move(res));
  // The rest of the body may be unread, so no further request could be found on this connection.
  r->keep_alive(false);
  // Set once for the reply and the draining together: drain() does not renew it, so a client that
  // keeps sending is still cut off after 5 seconds.
  stream_.expires_after(kDrainTime);
  http::async_write(stream_, *r, [self = shared_from_this(), r](beast::error_code ec, size_t) {
    beast::error_code ig;
    // Closes only the sending side. Closing the socket with unread data can make TCP reset the
    // connection, and the client could lose the reply before reading it.
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ig);
    if (ec) {
      self->stream_.close();
      return;
    }
    self->drain();
  });
}

void HttpPeer::drain() {
  // The bytes of the body already read with the header go too.
  buf_.consume(buf_.size());
  stream_.async_read_some(boost::asio::buffer(scratch_),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) {
                              self->stream_.close();
                              return;
                            }
                            self->drain();
                          });
}

}  // namespace zevrin::signal
