#include "signal/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>

#include "core/log.h"
#include "core/strings.h"
#include "signal/connection_limits.h"
#include "signal/endpoint.h"
#include "signal/http_handler.h"
#include "signal/http_peer.h"
#include "signal/relay.h"
#include "signal/store.h"
#include "signal/webfiles.h"

namespace zevrin::signal {

namespace net = boost::asio;

namespace {

// Descriptors beside the connections: the listening socket, the state file
// and its ".tmp", static files being read, the log and standard streams.
constexpr rlim_t kOtherFiles = 64;

// Raises the process's descriptor limit to what cfg.maxConns needs, as far
// as the hard limit allows, and lowers maxConns to what it got.
void fitDescriptors(Config& cfg) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = static_cast<rlim_t>(cfg.maxConns) + kOtherFiles;
  if (rl.rlim_cur < want) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur < want) {
    int fit = rl.rlim_cur > 2 * kOtherFiles ? static_cast<int>(rl.rlim_cur - kOtherFiles)
                                            : static_cast<int>(rl.rlim_cur / 2);
    logf("Najviše %d istodobnih veza umjesto %d (ograničenje otvorenih datoteka je %llu)", fit,
         cfg.maxConns, static_cast<unsigned long long>(rl.rlim_cur));
    cfg.maxConns = fit;
  }
}

}  // namespace

// The listening socket and what every accepted connection is wired to.
struct Server::Impl : HttpPeer::Owner {
  Impl(Config c, DeviceStore store)
      : cfg(std::move(c)),
        limits(cfg.maxConns, cfg.maxConnsPerAddress),
        relay(cfg, std::move(store), io.get_executor()),
        http(cfg, relay) {}

  Config cfg;
  ConnectionLimits limits;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer acceptRetry{io};
  net::signal_set signals{io};
  // Declared after io, so that the connections the relay holds go before
  // the io_context that their sockets use.
  Relay relay;
  HttpHandler http;

  void accept();
  // Answers a connection that gets no slot, and closes it.
  static void refuse(tcp::socket& s, const std::string& why);
  bool upgrade(beast::tcp_stream& stream, Request& req, ConnectionInfo& info) override;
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
    ConnectionInfo info;
    boost::system::error_code epErr;
    auto ep = s.remote_endpoint(epErr);
    if (!epErr) {
      info.address = endpointText(ep);
      info.client = clientKey(ep.address());
    }
    auto v = limits.admit(info.client, SteadyClock::now());
    if (!v.slot) {
      if (v.report) {
        logf("Odbijene veze s adrese %s: %d (%s)", info.client.c_str(), v.refused,
             v.reason.c_str());
      }
      refuse(s, v.refusal);
    } else {
      info.slot = std::move(v.slot);
      std::make_shared<HttpPeer>(std::move(s), *this, std::move(info), cfg.silentTimeout)->start();
    }
    accept();
  });
}

void Server::Impl::refuse(tcp::socket& s, const std::string& why) {
  std::string body = why + "\n";
  std::string res = cat("HTTP/1.1 503 Service Unavailable\r\nServer: zevrin-signal\r\n",
                        "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ", body.size(),
                        "\r\nRetry-After: 10\r\nConnection: close\r\n\r\n", body);
  // Never waits: what does not fit into the socket's buffer is dropped,
  // and so is the connection.
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  s.write_some(net::buffer(res), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
  // A request already read is not answered with a reset before the reply.
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    if (s.read_some(net::buffer(sink), ec) == 0) break;
  }
  s.close(ec);
}

bool Server::Impl::upgrade(beast::tcp_stream& stream, Request& req, ConnectionInfo& info) {
  if (!beast::websocket::is_upgrade(req)) return false;
  std::string path = targetPath(sv(req.target()));
  if (path == "/ws/agent") {
    relay.openAgent(std::move(stream), std::move(req), std::move(info));
  } else if (path == "/ws/console") {
    relay.openConsole(std::move(stream), std::move(req), std::move(info));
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
  fitDescriptors(cfg);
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
