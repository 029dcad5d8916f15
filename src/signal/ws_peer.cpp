#include "signal/ws_peer.h"

#include "core/log.h"

namespace zevrin::signal {

namespace websocket = beast::websocket;

namespace {

constexpr size_t kMaxMessage = 1 << 20;
// Room for every usual message (an offer or answer is a few kilobytes).
constexpr size_t kKeptBuffer = 64 << 10;

}  // namespace

WsPeer::WsPeer(beast::tcp_stream&& stream, std::chrono::milliseconds pingInterval,
               ConnectionInfo info)
    : ws_(std::move(stream)), pingInterval_(pingInterval), info_(std::move(info)) {}

void WsPeer::start(Request req) {
  req_ = std::move(req);
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  // The stream pings at half the idle time-out and gives up on a peer
  // that stayed silent through a whole ping interval.
  t.idle_timeout = 2 * pingInterval_;
  t.keep_alive_pings = true;
  ws_.set_option(t);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& r) { r.set(http::field::server, "zevrin-signal"); }));
  ws_.read_message_max(kMaxMessage);
  ws_.text(true);
  ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
    if (ec) {
      self->done_ = true;
      return;
    }
    self->onOpen();
    self->read();
  });
}

void WsPeer::send(const proto::Msg& m) {
  queue({Out::Text, proto::encode(m) + "\n"});
}

void WsPeer::close() {
  queue({Out::Close, {}});
}

void WsPeer::read() {
  ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->finish();
      return;
    }
    std::string text = beast::buffers_to_string(self->buf_.data());
    self->buf_.consume(self->buf_.size());
    // A large message does not keep its buffer for the life of the connection.
    if (self->buf_.capacity() > kKeptBuffer) self->buf_.shrink_to_fit();
    self->onMessage(text);
    if (!self->done_) self->read();
  });
}

void WsPeer::queue(Out o) {
  if (done_ || closing_) return;
  if (queued_ + o.body.size() > kMaxQueued) {
    logf("%s %s ne čita: zatvaram vezu (na čekanju više od %zu MiB)", kind(), address().c_str(),
         kMaxQueued >> 20);
    // Nothing more goes out; the frame being written stays until its
    // handler runs. Closing the socket ends the pending read, which
    // finishes the connection from the server's loop, not from inside
    // whatever sent this.
    closing_ = true;
    while (out_.size() > (writing_ ? 1 : 0)) {
      queued_ -= out_.back().body.size();
      out_.pop_back();
    }
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    return;
  }
  if (o.kind == Out::Close) closing_ = true;
  queued_ += o.body.size();
  out_.push_back(std::move(o));
  if (!writing_) writeNext();
}

void WsPeer::writeNext() {
  if (out_.empty() || done_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  auto next = [self](beast::error_code ec, size_t = 0) {
    self->queued_ -= self->out_.front().body.size();
    self->out_.pop_front();
    if (ec) {
      self->writing_ = false;
      self->finish();
      return;
    }
    self->writeNext();
  };
  Out& o = out_.front();
  switch (o.kind) {
    case Out::Text:
      ws_.async_write(boost::asio::buffer(o.body), next);
      break;
    case Out::Close:
      ws_.async_close(websocket::close_code::normal, [next](beast::error_code ec) { next(ec); });
      break;
  }
}

void WsPeer::finish() {
  if (done_) return;
  done_ = true;
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  onClosed();
}

}  // namespace zevrin::signal
