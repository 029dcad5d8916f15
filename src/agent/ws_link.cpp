/*
 * Adapts a WebSocket connection to ServerLink and makes the dialer that opens one. Each read()
 * sets a fresh deadline and a ping moves it on, so a server that sends only pings keeps its
 * connection. A failed dial returns its error.
 */
#include "agent/ws_link.h"

#include "net/ws_client.h"

namespace zevrin {

namespace {

class WsLink : public ServerLink {
 public:
  WsLink(std::shared_ptr<net::WsConn> c, std::chrono::milliseconds timeout)
      : conn_(std::move(c)), timeout_(timeout) {
    // Holds a plain pointer: a shared_ptr in the connection's own handler would keep the
    // connection alive for good.
    conn_->onPing([conn = conn_.get(), timeout] {
      conn->setReadDeadline(std::chrono::steady_clock::now() + timeout);
    });
  }
  Result<std::string> read() override {
    conn_->setReadDeadline(std::chrono::steady_clock::now() + timeout_);
    return conn_->read();
  }
  Error writeText(std::string_view text, std::chrono::milliseconds deadline) override {
    return conn_->writeText(text, deadline);
  }
  void close() override { conn_->close(); }

 private:
  std::shared_ptr<net::WsConn> conn_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

Dialer webSocketDialer(std::chrono::milliseconds readTimeout) {
  return [readTimeout](const std::string& url) -> Result<std::shared_ptr<ServerLink>> {
    auto c = net::WsConn::dial(url);
    if (!c.ok()) return c.error();
    return std::shared_ptr<ServerLink>(std::make_shared<WsLink>(*c, readTimeout));
  };
}

}  // namespace zevrin
