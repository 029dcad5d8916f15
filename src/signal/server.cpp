#include "signal/server.h"

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>

#include "core/log.h"
#include "core/strings.h"
#include "signal/endpoint.h"
#include "signal/http_handler.h"
#include "signal/http_peer.h"
#include "signal/relay.h"
#include "signal/store.h"
#include "signal/webfiles.h"

namespace zevrin::signal {

namespace net = boost::asio;

// The listening socket and what every accepted connection is wired to.
struct Server::Impl : HttpPeer::Owner {
  Impl(Config c, DeviceStore store)
      : cfg(std::move(c)), relay(cfg, std::move(store), io.get_executor()), http(cfg, relay) {}

  Config cfg;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer acceptRetry{io};
  net::signal_set signals{io};
  // Declared after io, so that the connections the relay holds go before
  // the io_context that their sockets use.
  Relay relay;
  HttpHandler http;

  void accept();
  bool upgrade(beast::tcp_stream& stream, Request& req) override;
  Response answer(const Request& req) override { return http.handle(req); }
  std::optional<Response> admit(const Request& head, BodyLimits& limits) override {
    return http.admit(head, limits);
  }
};

void Server::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (!acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      logf("Prihvaćanje veze: %s", ec.message().c_str());
      acceptRetry.expires_after(std::chrono::milliseconds(100));
      acceptRetry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    std::make_shared<HttpPeer>(std::move(s), *this)->start();
    accept();
  });
}

bool Server::Impl::upgrade(beast::tcp_stream& stream, Request& req) {
  if (!beast::websocket::is_upgrade(req)) return false;
  std::string path = targetPath(sv(req.target()));
  if (path == "/ws/agent") {
    relay.openAgent(std::move(stream), std::move(req));
  } else if (path == "/ws/console") {
    relay.openConsole(std::move(stream), std::move(req));
  } else {
    return false;
  }
  return true;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  stop();
}

Result<std::unique_ptr<Server>> Server::start(Config cfg) {
  auto ep = parseListen(cfg.listen);
  if (!ep.ok()) return ep.error();
  auto st = DeviceStore::load(cfg.statePath);
  if (!st.ok()) return Error::wrap("stanje uređaja", st.error());
  auto impl = std::make_unique<Impl>(std::move(cfg), std::move(*st));
  boost::system::error_code ec;
  auto& acc = impl->acceptor;
  acc.open(ep->protocol(), ec);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error::make(
        sprintf("slušanje na %s: %s", impl->cfg.listen.c_str(), ec.message().c_str()));
  }
  impl->accept();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::address() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

uint16_t Server::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::run() {
  for (;;) {
    try {
      impl_->io.run();
      return;
    } catch (const std::exception& e) {
      logf("Greška u obradi veze: %s", e.what());
    }
  }
}

void Server::stop() {
  impl_->io.stop();
}

void Server::stopOnSignals() {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->signals.async_wait([this](beast::error_code ec, int) {
    if (!ec) stop();
  });
}

}  // namespace zevrin::signal
