#include "signal/server.h"

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "proto/msg.h"
#include "signal/endpoint.h"
#include "signal/http_types.h"
#include "signal/store.h"
#include "signal/webfiles.h"
#include "signal/ws_peer.h"

namespace zevrin::signal {

namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

constexpr const char* kErrEnroll = "enroll: nepoznat ključ tvrtke";
constexpr const char* kErrAgentGone = "uređaj se odspojio od servera";

std::string who(const std::string& name) {
  return name.empty() ? "bez imena" : name;
}

}  // namespace

std::string groupID(const std::string& id) {
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i && i % 3 == 0) out += ' ';
    out += id[i];
  }
  return out;
}

class AgentConn;
class ConsoleConn;

// One technician's request from the console's connect to the end of the session.
struct SessionRec {
  enum class State { Asked, Approved, Offered, Answered };
  std::string sid, deviceId, technician;
  std::weak_ptr<ConsoleConn> console;
  State state = State::Asked;
};

struct Server::Impl {
  Config cfg;
  DeviceStore store;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer acceptRetry{io};
  net::signal_set signals{io};
  std::map<std::string, std::shared_ptr<AgentConn>> agents;  // online agents by device ID
  std::set<std::shared_ptr<ConsoleConn>> consoles;
  std::map<std::string, SessionRec> sessions;  // by sid

  ~Impl() {
    // Connections must go before the io_context that their sockets use.
    sessions.clear();
    agents.clear();
    consoles.clear();
  }

  void accept();
  void upgrade(beast::tcp_stream&& stream, Request req, const std::string& path);
  Response handleHttp(const Request& req);
  Response apiPolicy(const Request& req);

  void agentMessage(AgentConn& a, const std::string& text);
  void agentClosed(AgentConn& a);
  void onRegister(AgentConn& a, const proto::Msg& m);
  void consoleOpened(const std::shared_ptr<ConsoleConn>& c);
  void consoleMessage(ConsoleConn& c, const std::string& text);
  void consoleClosed(ConsoleConn& c);
  void onConsoleConnect(ConsoleConn& c, const proto::Msg& m);

  AgentConn* online(const std::string& id);
  SessionRec* sessionOfAgent(const AgentConn& a, const std::string& sid);
  SessionRec* sessionOfConsole(const ConsoleConn& c, const std::string& sid);
};

class AgentConn : public WsPeer {
 public:
  AgentConn(beast::tcp_stream&& s, Server::Impl& srv)
      : WsPeer(std::move(s), srv.cfg.pingInterval), srv_(srv) {}
  std::string id;  // empty until the agent registered

 protected:
  void onMessage(const std::string& text) override { srv_.agentMessage(*this, text); }
  void onClosed() override { srv_.agentClosed(*this); }

 private:
  Server::Impl& srv_;
};

class ConsoleConn : public WsPeer {
 public:
  ConsoleConn(beast::tcp_stream&& s, Server::Impl& srv)
      : WsPeer(std::move(s), srv.cfg.pingInterval), srv_(srv) {}

 protected:
  void onOpen() override {
    srv_.consoleOpened(std::static_pointer_cast<ConsoleConn>(shared_from_this()));
  }
  void onMessage(const std::string& text) override { srv_.consoleMessage(*this, text); }
  void onClosed() override { srv_.consoleClosed(*this); }

 private:
  Server::Impl& srv_;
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
    std::string path = targetPath(sv(req.target()));
    if (websocket::is_upgrade(req) && (path == "/ws/agent" || path == "/ws/console")) {
      srv_.upgrade(std::move(stream_), std::move(req), path);
      return;
    }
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

void Server::Impl::upgrade(beast::tcp_stream&& stream, Request req, const std::string& path) {
  if (path == "/ws/agent") {
    std::make_shared<AgentConn>(std::move(stream), *this)->start(std::move(req));
  } else {
    std::make_shared<ConsoleConn>(std::move(stream), *this)->start(std::move(req));
  }
}

AgentConn* Server::Impl::online(const std::string& id) {
  auto it = agents.find(id);
  return it == agents.end() ? nullptr : it->second.get();
}

SessionRec* Server::Impl::sessionOfAgent(const AgentConn& a, const std::string& sid) {
  auto it = sessions.find(sid);
  if (it == sessions.end() || a.id.empty() || it->second.deviceId != a.id) return nullptr;
  return &it->second;
}

SessionRec* Server::Impl::sessionOfConsole(const ConsoleConn& c, const std::string& sid) {
  auto it = sessions.find(sid);
  if (it == sessions.end() || it->second.console.lock().get() != &c) return nullptr;
  return &it->second;
}

// ---- agents ------------------------------------------------------------

void Server::Impl::agentMessage(AgentConn& a, const std::string& text) {
  auto m = proto::decode(text);
  if (!m.ok()) {
    logf("Agent %s: neispravna poruka: %s", a.address().c_str(), m.error().text().c_str());
    return;
  }
  if (m->Type == "register") {
    onRegister(a, *m);
    return;
  }
  if (a.id.empty()) return;  // nothing counts before the registration
  const std::string& t = m->Type;
  if (t == "auth") {
    SessionRec* s = sessionOfAgent(a, m->SID);
    if (!s || s->state != SessionRec::State::Asked) return;
    auto c = s->console.lock();
    proto::Msg r;
    r.Type = "auth";
    r.SID = s->sid;
    r.ID = s->deviceId;
    if (m->OK) {
      r.OK = true;
      r.ICEServers = cfg.ice;
      s->state = SessionRec::State::Approved;
      logf("Uređaj %s je odobrio sesiju %s", groupID(a.id).c_str(), s->sid.c_str());
    } else {
      r.Error = m->Error.empty() ? "uređaj je odbio spajanje" : m->Error;
      logf("Uređaj %s je odbio sesiju %s: %s", groupID(a.id).c_str(), s->sid.c_str(),
           r.Error.c_str());
      sessions.erase(s->sid);
    }
    if (c) c->send(r);
  } else if (t == "answer") {
    SessionRec* s = sessionOfAgent(a, m->SID);
    if (!s || s->state != SessionRec::State::Offered) return;
    s->state = SessionRec::State::Answered;
    proto::Msg r;
    r.Type = "answer";
    r.SID = s->sid;
    r.SDP = m->SDP;
    if (auto c = s->console.lock()) c->send(r);
  } else if (t == "bye") {
    SessionRec* s = sessionOfAgent(a, m->SID);
    if (!s) return;
    proto::Msg r;
    r.Type = "bye";
    r.SID = s->sid;
    r.Error = m->Error;
    logf("Uređaj %s je završio sesiju %s: %s", groupID(a.id).c_str(), s->sid.c_str(),
         m->Error.c_str());
    auto c = s->console.lock();
    sessions.erase(m->SID);
    if (c) c->send(r);
  } else if (t == "reboot") {
    logf("Uređaj %s: restart %s", groupID(a.id).c_str(), m->OK ? "prihvaćen" : m->Error.c_str());
  }
  // "telemetry" and anything else: nothing to do here.
}

void Server::Impl::onRegister(AgentConn& a, const proto::Msg& m) {
  if (!m.EnrollKey.empty() && !secretInList(m.EnrollKey, cfg.enrollKeys)) {
    logf("Odbijena registracija s nepoznatim ključem tvrtke (%s, %s)", m.Name.c_str(),
         a.address().c_str());
    proto::Msg e;
    e.Type = "error";
    e.Error = kErrEnroll;
    a.send(e);
    a.close();
    return;
  }
  Device* d = nullptr;
  std::string secret = m.Secret;
  if (!m.ID.empty()) {
    d = store.find(m.ID);
    if (!d) {
      logf("Nepoznat ID %s – izdajem novi", groupID(m.ID).c_str());
    } else if (!secretMatchesHash(m.Secret, d->secretHash)) {
      logf("ID %s: tajna ne odgovara – izdajem novi ID", groupID(m.ID).c_str());
      d = nullptr;
    }
  }
  if (!d) {
    d = &store.create();
    secret = randomHex(16);
    d->secretHash = sha256Hex(secret);
  }
  if (!m.EnrollKey.empty()) d->managed = true;
  d->name = m.Name;
  d->lastSeen = rfc3339(std::chrono::system_clock::now());
  if (Error e = store.save(); !e.ok()) logf("Spremanje stanja uređaja: %s", e.text().c_str());

  auto self = std::static_pointer_cast<AgentConn>(a.shared_from_this());
  if (!a.id.empty() && a.id != d->id) {
    auto it = agents.find(a.id);
    if (it != agents.end() && it->second == self) agents.erase(it);
  }
  a.id = d->id;
  auto it = agents.find(a.id);
  if (it != agents.end() && it->second != self) {
    logf("Uređaj %s: nova veza zamjenjuje staru", groupID(a.id).c_str());
    it->second->close();
  }
  agents[a.id] = self;

  proto::Msg r;
  r.Type = "registered";
  r.ID = d->id;
  r.Secret = secret;
  r.Managed = d->managed;
  r.NoPassword = d->noPassword;
  a.send(r);
  logf("Agent %s registriran (%s, %s %s%s%s)", groupID(d->id).c_str(), m.Name.c_str(), m.OS.c_str(),
       m.Version.c_str(), d->managed ? ", upravljani" : "", m.Quick ? ", jednokratni" : "");
}

void Server::Impl::agentClosed(AgentConn& a) {
  if (a.id.empty()) return;
  auto it = agents.find(a.id);
  if (it == agents.end() || it->second.get() != &a) return;  // replaced by a newer connection
  auto keep = it->second;
  agents.erase(it);
  logf("Agent %s se odspojio", groupID(a.id).c_str());
  // Sessions that were still being set up cannot go on; running ones live
  // on over WebRTC.
  for (auto s = sessions.begin(); s != sessions.end();) {
    if (s->second.deviceId != a.id || s->second.state == SessionRec::State::Answered) {
      ++s;
      continue;
    }
    proto::Msg r;
    r.Type = "bye";
    r.SID = s->second.sid;
    r.Error = kErrAgentGone;
    if (auto c = s->second.console.lock()) c->send(r);
    s = sessions.erase(s);
  }
}

// ---- consoles ----------------------------------------------------------

void Server::Impl::consoleOpened(const std::shared_ptr<ConsoleConn>& c) {
  consoles.insert(c);
}

void Server::Impl::consoleMessage(ConsoleConn& c, const std::string& text) {
  auto m = proto::decode(text);
  auto fail = [&](const std::string& sid, const std::string& err) {
    proto::Msg e;
    e.Type = "error";
    e.SID = sid;
    e.Error = err;
    c.send(e);
  };
  if (!m.ok()) {
    fail("", "neispravna poruka: " + m.error().text());
    return;
  }
  if (m->Type == "connect") {
    onConsoleConnect(c, *m);
  } else if (m->Type == "offer") {
    SessionRec* s = sessionOfConsole(c, m->SID);
    if (!s) return fail(m->SID, "nepoznata sesija");
    if (s->state != SessionRec::State::Approved) return fail(m->SID, "sesija nije odobrena");
    AgentConn* a = online(s->deviceId);
    if (!a) {
      proto::Msg r;
      r.Type = "bye";
      r.SID = s->sid;
      r.Error = kErrAgentGone;
      sessions.erase(m->SID);
      c.send(r);
      return;
    }
    proto::Msg o;
    o.Type = "offer";
    o.SID = s->sid;
    o.SDP = m->SDP;
    s->state = SessionRec::State::Offered;
    a->send(o);
  } else if (m->Type == "bye") {
    SessionRec* s = sessionOfConsole(c, m->SID);
    if (!s) return;
    if (AgentConn* a = online(s->deviceId)) {
      proto::Msg b;
      b.Type = "bye";
      b.SID = s->sid;
      a->send(b);
    }
    logf("Tehničar je završio sesiju %s", s->sid.c_str());
    sessions.erase(m->SID);
  } else {
    fail(m->SID, "nepoznata vrsta poruke: " + quote(m->Type));
  }
}

void Server::Impl::onConsoleConnect(ConsoleConn& c, const proto::Msg& m) {
  std::string id;
  for (char ch : m.ID) {
    if (!std::isspace(static_cast<unsigned char>(ch))) id += ch;
  }
  auto fail = [&](const std::string& err) {
    proto::Msg e;
    e.Type = "error";
    e.ID = id;
    e.Error = err;
    c.send(e);
  };
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    return fail("neispravan ID uređaja: upišite znamenke ID-a");
  }
  Device* d = store.find(id);
  if (!d) return fail(sprintf("nepoznat ID uređaja %s", groupID(id).c_str()));
  AgentConn* a = online(id);
  if (!a) return fail(sprintf("uređaj %s nije spojen na server", groupID(id).c_str()));

  proto::Msg req;
  req.Type = "connect";
  req.SID = randomHex(16);
  req.Technician = m.Technician;
  req.ICEServers = cfg.ice;
  if (!m.Token.empty()) {
    if (!secretInList(m.Token, cfg.techTokens)) return fail("token tehničara nije valjan");
    if (!d->managed) {
      return fail(
          sprintf("uređaj %s nije upravljani uređaj: spojite se lozinkom", groupID(id).c_str()));
    }
    req.Authorized = true;
  } else {
    req.Password = m.Password;
  }
  SessionRec s;
  s.sid = req.SID;
  s.deviceId = id;
  s.technician = m.Technician;
  s.console = std::static_pointer_cast<ConsoleConn>(c.shared_from_this());
  sessions[s.sid] = s;

  proto::Msg ack;
  ack.Type = "connecting";
  ack.ID = id;
  ack.SID = req.SID;
  c.send(ack);
  a->send(req);
  logf("Tehničar %s traži spajanje na %s (%s) – sesija %s", who(m.Technician).c_str(),
       groupID(id).c_str(), req.Authorized ? "ERP" : "ID + lozinka", req.SID.c_str());
}

void Server::Impl::consoleClosed(ConsoleConn& c) {
  for (auto s = sessions.begin(); s != sessions.end();) {
    if (s->second.console.lock().get() != &c) {
      ++s;
      continue;
    }
    if (AgentConn* a = online(s->second.deviceId)) {
      proto::Msg b;
      b.Type = "bye";
      b.SID = s->second.sid;
      a->send(b);
    }
    logf("Tehničar je napustio sesiju %s", s->second.sid.c_str());
    s = sessions.erase(s);
  }
  for (auto it = consoles.begin(); it != consoles.end(); ++it) {
    if (it->get() == &c) {
      consoles.erase(it);
      break;
    }
  }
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
  std::string id;
  for (char ch : q["id"]) {
    if (!std::isspace(static_cast<unsigned char>(ch))) id += ch;
  }
  std::string v = toLower(q["noPassword"]);
  bool noPassword;
  if (v == "true" || v == "1") {
    noPassword = true;
  } else if (v == "false" || v == "0") {
    noPassword = false;
  } else {
    return textReply(req, http::status::bad_request, "noPassword mora biti true ili false");
  }
  Device* d = store.find(id);
  if (!d)
    return textReply(req, http::status::not_found, sprintf("nepoznat ID uređaja %s", id.c_str()));
  d->noPassword = noPassword;
  if (Error e = store.save(); !e.ok()) {
    logf("Spremanje stanja uređaja: %s", e.text().c_str());
    return textReply(req, http::status::internal_server_error, "stanje nije spremljeno");
  }
  AgentConn* a = online(id);
  if (a) {
    proto::Msg p;
    p.Type = "policy";
    p.NoPassword = noPassword;
    a->send(p);
  }
  logf("Uređaj %s: spajanje s ID-om i lozinkom %s", groupID(id).c_str(),
       noPassword ? "isključeno" : "uključeno");
  json::Object o;
  o.str("id", id).boolean("noPassword", noPassword).boolean("online", a != nullptr);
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
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(cfg);
  impl->store = std::move(*st);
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
