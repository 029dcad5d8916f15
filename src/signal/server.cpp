#include "signal/server.h"

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "signal/endpoint.h"
#include "signal/http_types.h"
#include "signal/relay.h"
#include "signal/store.h"
#include "signal/webfiles.h"

namespace zevrin::signal {

namespace websocket = beast::websocket;
namespace net = boost::asio;

struct Server::Impl {
  Impl(Config c, DeviceStore store) : cfg(std::move(c)), relay(cfg, std::move(store)) {}

  Config cfg;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer acceptRetry{io};
  net::signal_set signals{io};
  // After io: the connections it holds go before the io_context that their
  // sockets use.
  Relay relay;

  void accept();
  // Takes the connection over when req opens one of the WebSockets.
  bool upgrade(beast::tcp_stream& stream, Request& req);
  Response handleHttp(const Request& req);
  Response apiPolicy(const Request& req);
};

// Plain HTTP: static files and the admin interface, until a request asks
// for a WebSocket.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(tcp::socket&& s, Server::Impl& srv) : srv_(srv), stream_(std::move(s)) {}
  void start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      stream_.close();
      return;
    }
    Request req = parser_->release();
    if (srv_.upgrade(stream_, req)) return;
    auto res = std::make_shared<Response>(srv_.handleHttp(req));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || !res->keep_alive()) {
                          beast::error_code ig;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ig);
                          self->stream_.close();
                          return;
                        }
                        self->read();
                      });
  }

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// ---- connections -------------------------------------------------------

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
    std::make_shared<HttpConn>(std::move(s), *this)->start();
    accept();
  });
}

bool Server::Impl::upgrade(beast::tcp_stream& stream, Request& req) {
  if (!websocket::is_upgrade(req)) return false;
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

// ---- HTTP --------------------------------------------------------------

namespace {

Response reply(const Request& req, http::status st, const std::string& type, std::string body) {
  Response res{st, req.version()};
  res.set(http::field::server, "zevrin-signal");
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    res.content_length(body.size());
  } else {
    res.body() = std::move(body);
    res.prepare_payload();
  }
  return res;
}

Response textReply(const Request& req, http::status st, const std::string& text) {
  return reply(req, st, "text/plain; charset=utf-8", text + "\n");
}

}  // namespace

Response Server::Impl::handleHttp(const Request& req) {
  std::string path = targetPath(sv(req.target()));
  if (path == "/api/policy") return apiPolicy(req);
  if (startsWith(path, "/ws/"))
    return textReply(req, http::status::bad_request, "očekujem WebSocket");
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Response r = textReply(req, http::status::method_not_allowed, "dopušteni su samo GET i HEAD");
    r.set(http::field::allow, "GET, HEAD");
    return r;
  }
  auto file = resolveStatic(cfg.webDir, path);
  if (!file.ok()) return textReply(req, http::status::not_found, "nije pronađeno");
  auto body = readFile(*file);
  if (!body.ok())
    return textReply(req, http::status::internal_server_error, "datoteka nije čitljiva");
  return reply(req, http::status::ok, contentType(*file), std::move(*body));
}

Response Server::Impl::apiPolicy(const Request& req) {
  if (cfg.adminToken.empty()) {
    return textReply(req, http::status::not_found, "administratorsko sučelje nije uključeno");
  }
  if (req.method() != http::verb::post) {
    Response r = textReply(req, http::status::method_not_allowed, "dopušten je samo POST");
    r.set(http::field::allow, "POST");
    return r;
  }
  std::string auth(req[http::field::authorization]);
  if (!startsWith(auth, "Bearer ") || !secretEquals(auth.substr(7), cfg.adminToken)) {
    Response r = textReply(req, http::status::unauthorized, "neispravan administratorski token");
    r.set(http::field::www_authenticate, "Bearer");
    return r;
  }
  auto q = targetQuery(sv(req.target()));
  std::string id = ungroupID(q["id"]);
  std::string v = toLower(q["noPassword"]);
  bool noPassword;
  if (v == "true" || v == "1") {
    noPassword = true;
  } else if (v == "false" || v == "0") {
    noPassword = false;
  } else {
    return textReply(req, http::status::bad_request, "noPassword mora biti true ili false");
  }
  auto online = relay.setNoPassword(id, noPassword);
  if (online.error().is(Relay::errUnknownDevice()))
    return textReply(req, http::status::not_found, sprintf("nepoznat ID uređaja %s", id.c_str()));
  if (!online.ok())
    return textReply(req, http::status::internal_server_error, "stanje nije spremljeno");
  json::Object o;
  o.str("id", id).boolean("noPassword", noPassword).boolean("online", *online);
  return reply(req, http::status::ok, "application/json", o.done() + "\n");
}

// ---- Server ------------------------------------------------------------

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
