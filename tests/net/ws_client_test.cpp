// The WebSocket client against real peers on 127.0.0.1: a Beast WebSocket
// server (plain and TLS with a CA made here), an HTTP CONNECT proxy and
// servers that misbehave.
#include "net/ws_client.h"
#include "support/expect_ok.h"
#include "support/http_server.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zevrin::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Accepts TCP connections on 127.0.0.1 and runs handler on a thread per
// connection (the support library's acceptor); the handler may register
// further sockets for stop() to shut down.
class TcpServer {
 public:
  using Handler = std::function<void(tcp::socket&, TcpServer&)>;

  explicit TcpServer(Handler h)
      : handler_(std::move(h)), acc_([this](tcp::socket& s) { handler_(s, *this); }) {}

  uint16_t port() const { return acc_.port(); }
  void track(tcp::socket& s) { acc_.track(s); }
  void stop() { acc_.stop(); }

 private:
  Handler handler_;
  testsupport::TcpAcceptor acc_;  // last: stops before the handler goes
};

using PlainWs = websocket::stream<tcp::socket&>;

std::string wsUrl(const TcpServer& s, const char* host = "127.0.0.1") {
  return "ws://" + std::string(host) + ":" + std::to_string(s.port()) + "/ws/agent";
}

void echo(PlainWs& ws) {
  for (;;) {
    beast::flat_buffer b;
    ws.read(b);
    ws.text(ws.got_text());
    ws.write(b.data());
  }
}

// Reads one client frame straight from the socket: header byte, payload.
std::pair<uint8_t, std::string> readRawFrame(tcp::socket& s) {
  uint8_t h[2];
  asio::read(s, asio::buffer(h, 2));
  uint64_t len = h[1] & 0x7f;
  if (len >= 126) {
    uint8_t ext[8];
    size_t n = len == 126 ? 2 : 8;
    asio::read(s, asio::buffer(ext, n));
    len = 0;
    for (size_t i = 0; i < n; i++) len = len << 8 | ext[i];
  }
  uint8_t mask[4] = {0, 0, 0, 0};
  if (h[1] & 0x80) asio::read(s, asio::buffer(mask, 4));
  std::string payload(len, '\0');
  asio::read(s, asio::buffer(payload));
  for (size_t i = 0; i < payload.size(); i++) payload[i] ^= static_cast<char>(mask[i % 4]);
  return {h[0], payload};
}

std::shared_ptr<WsConn> mustDial(const std::string& url, const WsDialOptions& opt = {}) {
  auto c = WsConn::dial(url, opt);
  EXPECT_OK(c);
  return c.ok() ? *c : nullptr;
}

// Clears the proxy and certificate variables around a test.
class EnvGuard {
 public:
  EnvGuard() { clear(); }
  ~EnvGuard() { clear(); }
  static void clear() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      unsetenv(n);
    }
  }
};

class WsClient : public ::testing::Test {
 protected:
  EnvGuard env_;
};

TEST_F(WsClient, TextRoundTripOneFramePerSendAndConcurrentWriters) {
  std::promise<std::pair<uint8_t, std::string>> first;
  TcpServer srv([&](tcp::socket& s, TcpServer&) {
    PlainWs ws(s);
    ws.accept();
    auto frame = readRawFrame(s);
    first.set_value(frame);
    ws.text(true);
    ws.write(asio::buffer(frame.second));
    echo(ws);
  });
  auto c = mustDial(wsUrl(srv));
  ASSERT_TRUE(c);

  // A large message still goes out as one final text frame.
  std::string big(200000, 'z');
  big += "\n";
  ASSERT_OK(c->writeText(big, 10s));
  auto firstFuture = first.get_future();
  auto frame = testsupport::getWithin(firstFuture, "the server's first frame");
  ASSERT_TRUE(frame);
  auto [header, payload] = *frame;
  EXPECT_EQ(header, 0x81);  // FIN + text
  EXPECT_TRUE(payload == big) << "payload of " << payload.size() << " bytes";
  auto back = c->read();
  ASSERT_OK(back);
  EXPECT_TRUE(*back == big) << "echo of " << back->size() << " bytes";

  // Writers on several threads while a reader reads: every message arrives whole.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string m = "{\"type\":\"t" + std::to_string(t) + "-" + std::to_string(i) + "\"}" +
                        std::string(static_cast<size_t>(i) * 500, ' ') + "\n";
        if (!c->writeText(m, 10s).ok()) failures++;
      }
    });
  }
  std::set<std::string> got;
  for (int n = 0; n < kThreads * kEach; n++) {
    auto m = c->read();
    ASSERT_OK(m);
    got.insert(*m);
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kEach; i++) {
      std::string m = "{\"type\":\"t" + std::to_string(t) + "-" + std::to_string(i) + "\"}" +
                      std::string(static_cast<size_t>(i) * 500, ' ') + "\n";
      EXPECT_TRUE(got.count(m)) << m.substr(0, 20);
    }
  }
}

TEST_F(WsClient, ReadLimitIsOneMiB) {
  struct Case {
    size_t size;
    bool ok;
  };
  for (Case cs : {Case{1 << 20, true}, Case{(1 << 20) + 1, false}}) {
    SCOPED_TRACE(cs.size);
    TcpServer srv([&](tcp::socket& s, TcpServer&) {
      PlainWs ws(s);
      ws.accept();
      ws.binary(true);
      ws.write(asio::buffer(std::string(cs.size, 'x')));
      ws.text(true);
      ws.write(asio::buffer(std::string("after")));
      echo(ws);
    });
    auto c = mustDial(wsUrl(srv));
    ASSERT_TRUE(c);
    auto m = c->read();
    if (cs.ok) {
      ASSERT_OK(m);
      EXPECT_EQ(m->size(), cs.size);
      auto next = c->read();
      ASSERT_OK(next);
      EXPECT_EQ(*next, "after");
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_NE(m.error().text().find("1048576"), std::string::npos) << m.error().text();
      // The connection is over: later reads and writes fail too.
      EXPECT_FALSE(c->read().ok());
      EXPECT_FALSE(c->writeText("x\n", 1s).ok());
    }
  }
}

TEST_F(WsClient, ReadDeadlineEndsASilentConnectionAndCanBeMoved) {
  TcpServer srv([&](tcp::socket& s, TcpServer&) {
    PlainWs ws(s);
    ws.accept();
    beast::flat_buffer b;
    ws.read(b);  // silent until the client goes away
  });

  auto c = mustDial(wsUrl(srv));
  ASSERT_TRUE(c);
  auto start = Clock::now();
  c->setReadDeadline(start + 300ms);
  auto m = c->read();
  auto took = Clock::now() - start;
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().is(errWsTimeout())) << m.error().text();
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(c->read().ok());

  // Moving the deadline during a blocked read applies to that read.
  c = mustDial(wsUrl(srv));
  ASSERT_TRUE(c);
  start = Clock::now();
  c->setReadDeadline(start + 600ms);
  std::thread mover([&] {
    std::this_thread::sleep_for(150ms);
    c->setReadDeadline(Clock::now() + 900ms);
  });
  m = c->read();
  took = Clock::now() - start;
  mover.join();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().is(errWsTimeout()));
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 4s);
}

TEST_F(WsClient, PingsAreAnsweredWithTheirPayloadAndMoveTheDeadline) {
  constexpr int kPings = 8;
  std::promise<std::vector<std::string>> pongs;
  TcpServer srv([&](tcp::socket& s, TcpServer&) {
    PlainWs ws(s);
    std::vector<std::string> seen;
    ws.control_callback([&](websocket::frame_type k, beast::string_view payload) {
      if (k == websocket::frame_type::pong) seen.emplace_back(payload);
    });
    ws.accept();
    // Pings every 150 ms keep a connection with a 1 s read deadline alive
    // well past that second.
    for (int i = 0; i < kPings; i++) {
      std::this_thread::sleep_for(150ms);
      ws.ping(websocket::ping_data("ping-" + std::to_string(i)));
    }
    ws.text(true);
    ws.write(asio::buffer(std::string("done")));
    beast::flat_buffer b;
    ws.read(b);  // the pongs come before the client's reply
    pongs.set_value(seen);
    echo(ws);
  });

  auto c = mustDial(wsUrl(srv));
  ASSERT_TRUE(c);
  std::atomic<int> pinged{0};
  c->onPing([&] {
    pinged++;
    c->setReadDeadline(Clock::now() + 1s);
  });
  auto start = Clock::now();
  c->setReadDeadline(start + 1s);
  auto m = c->read();
  ASSERT_OK(m);
  EXPECT_EQ(*m, "done");
  EXPECT_GT(Clock::now() - start, 1s);  // past the first deadline
  EXPECT_EQ(pinged, kPings);
  ASSERT_OK(c->writeText("reply\n", 5s));
  std::vector<std::string> want;
  for (int i = 0; i < kPings; i++) want.push_back("ping-" + std::to_string(i));
  auto pongsFuture = pongs.get_future();
  EXPECT_EQ(testsupport::getWithin(pongsFuture, "the server's pongs"), want);
}

// A server that stops reading: a send blocks on the full socket until its
// deadline, and a ping's pong stuck behind it fails the reader at the pong
// deadline.
TEST_F(WsClient, WriteAndPongDeadlinesAgainstAServerThatStopsReading) {
  std::atomic<bool> release{false};
  TcpServer srv([&](tcp::socket& s, TcpServer&) {
    PlainWs ws(s);
    ws.accept();
    // Ping once a send is under way (its bytes wait unread), then never read.
    int queued = 0;
    while (!release && (::ioctl(s.native_handle(), FIONREAD, &queued) != 0 || queued < 32 << 10)) {
      std::this_thread::sleep_for(5ms);
    }
    if (!release) ws.ping(websocket::ping_data("stuck"));
    while (!release) std::this_thread::sleep_for(10ms);
  });
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } releaseAtEnd{release};
  const std::string huge(64 << 20, 'h');

  // The write deadline alone.
  {
    auto c = mustDial(wsUrl(srv));
    ASSERT_TRUE(c);
    auto start = Clock::now();
    Error e = c->writeText(huge, 300ms);
    auto took = Clock::now() - start;
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.is(errWsTimeout())) << e.text();
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(c->read().ok());  // the connection is over
  }

  // The pong waits behind a blocked send and misses its own deadline.
  WsDialOptions opt;
  opt.pongTimeout = 300ms;
  auto c = mustDial(wsUrl(srv), opt);
  ASSERT_TRUE(c);
  std::atomic<int> pinged{0};
  c->onPing([&] { pinged++; });
  std::thread writer([&] {
    Error e = c->writeText(huge, 10s);
    EXPECT_FALSE(e.ok());
  });
  auto start = Clock::now();
  auto m = c->read();
  auto took = Clock::now() - start;
  writer.join();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().is(errWsTimeout())) << m.error().text();
  EXPECT_NE(m.error().text().find("ping"), std::string::npos) << m.error().text();
  EXPECT_EQ(pinged, 1);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
}

TEST_F(WsClient, CloseFromAnotherThreadUnblocksRead) {
  TcpServer srv([&](tcp::socket& s, TcpServer&) {
    PlainWs ws(s);
    ws.accept();
    beast::flat_buffer b;
    ws.read(b);
  });
  auto c = mustDial(wsUrl(srv));
  ASSERT_TRUE(c);
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    c->close();
  });
  auto start = Clock::now();
  auto m = c->read();
  closer.join();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().is(errWsClosed())) << m.error().text();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(c->writeText("late\n", 1s).is(errWsClosed()));
  EXPECT_FALSE(c->read().ok());
  c->close();  // again: nothing happens
}

TEST_F(WsClient, ServerCloseEndsTheRead) {
  TcpServer srv([&](tcp::socket& s, TcpServer&) {
    PlainWs ws(s);
    ws.accept();
    ws.close(websocket::close_reason(websocket::close_code::going_away, "restart"));
    beast::flat_buffer b;
    ws.read(b);
  });
  auto c = mustDial(wsUrl(srv));
  ASSERT_TRUE(c);
  c->setReadDeadline(Clock::now() + 5s);
  auto m = c->read();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().is(errWsClosed())) << m.error().text();
  EXPECT_NE(m.error().text().find("1001"), std::string::npos) << m.error().text();
}

TEST_F(WsClient, HandshakeTimeout) {
  // Accepts TCP and never answers: neither the TLS nor the HTTP upgrade ends.
  TcpServer srv([&](tcp::socket& s, TcpServer&) {
    char buf[4096];
    beast::error_code ec;
    while (!ec) s.read_some(asio::buffer(buf), ec);
  });
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    WsDialOptions opt;
    opt.handshakeTimeout = 300ms;
    auto start = Clock::now();
    auto c =
        WsConn::dial(std::string(scheme) + "://127.0.0.1:" + std::to_string(srv.port()) + "/", opt);
    auto took = Clock::now() - start;
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().is(errWsTimeout())) << c.error().text();
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 5s);  // far short of the 15 s default; loading the trust store counts too
  }
}

TEST_F(WsClient, DialErrors) {
  // A port where nothing listens, an unsupported scheme, a bad URL, a refusal of the upgrade.
  TcpServer http([&](tcp::socket& s, TcpServer&) {
    asio::streambuf b;
    asio::read_until(s, b, "\r\n\r\n");
    asio::write(s,
                asio::buffer(std::string(
                    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")));
  });
  uint16_t closedPort;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  struct Case {
    std::string url;
    const char* part;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:" + std::to_string(closedPort) + "/", "TCP 127.0.0.1:"},
      {"http://127.0.0.1/", "shema"},
      {"ws://bad host/", "neispravna adresa"},
      {wsUrl(http), "HTTP 404"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.url);
    auto c = WsConn::dial(cs.url);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().text().find(cs.part), std::string::npos) << c.error().text();
  }
}

// ---- TLS ----

using testsupport::pkidetail::Cert;
using testsupport::pkidetail::Key;
using testsupport::pkidetail::makeCert;

std::string certPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  return testsupport::pkidetail::bioText(b);
}

std::string keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return testsupport::pkidetail::bioText(b);
}

std::string writeTemp(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

TEST_F(WsClient, WssVerifiesTheServerAgainstTheTrustStoreAndTheHostName) {
  Key caKey(EVP_EC_gen("P-256"));
  Cert ca = makeCert(caKey.get(), nullptr, nullptr, "Zevrin Test CA", nullptr);
  Key otherKey(EVP_EC_gen("P-256"));
  Cert otherCa = makeCert(otherKey.get(), nullptr, nullptr, "Other CA", nullptr);
  Key srvKey(EVP_EC_gen("P-256"));
  Cert srvCert =
      makeCert(srvKey.get(), ca.get(), caKey.get(), "localhost", "DNS:localhost,DNS:*.zevrin.test");
  std::string caFile = writeTemp("zevrin-ca.pem", certPem(ca.get()));
  std::string otherFile = writeTemp("zevrin-other-ca.pem", certPem(otherCa.get()));

  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain(asio::buffer(certPem(srvCert.get())));
  tls.use_private_key(asio::buffer(keyPem(srvKey.get())), ssl::context::pem);
  TcpServer srv([&](tcp::socket& s, TcpServer&) {
    websocket::stream<ssl::stream<tcp::socket&>> ws(s, tls);
    ws.next_layer().handshake(ssl::stream_base::server);
    ws.accept();
    for (;;) {
      beast::flat_buffer b;
      ws.read(b);
      ws.text(true);
      ws.write(b.data());
    }
  });

  struct Case {
    const char* host;
    const std::string* trust;
    const char* failure;  // nullptr: the dial succeeds
  };
  const Case cases[] = {
      {"localhost", &caFile, nullptr},
      {"127.0.0.1", &caFile, "certifikat"},  // the certificate names no IP address
      {"localhost", &otherFile, "certifikat"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.host) + " " + *cs.trust);
    setenv("SSL_CERT_FILE", cs.trust->c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);  // only the test CA
    auto c = WsConn::dial("wss://" + std::string(cs.host) + ":" + std::to_string(srv.port()) +
                          "/ws/agent");
    if (cs.failure == nullptr) {
      ASSERT_OK(c);
      ASSERT_OK((*c)->writeText("secure\n", 5s));
      auto m = (*c)->read();
      ASSERT_OK(m);
      EXPECT_EQ(*m, "secure\n");
    } else {
      ASSERT_FALSE(c.ok());
      EXPECT_NE(c.error().text().find(cs.failure), std::string::npos) << c.error().text();
    }
  }
}

// ---- proxy ----

// An HTTP CONNECT proxy: records each request head, answers with status and
// relays bytes both ways on success.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string status = "200 Connection established")
      : status_(std::move(status)),
        srv_([this](tcp::socket& s, TcpServer& self) { serve(s, self); }) {}

  uint16_t port() const { return srv_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void serve(tcp::socket& client, TcpServer& self) {
    std::string head;
    asio::read_until(client, asio::dynamic_buffer(head), "\r\n\r\n");
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(head);
    }
    std::string line = head.substr(0, head.find("\r\n"));
    std::string authority = line.substr(8, line.find(' ', 8) - 8);  // after "CONNECT "
    if (status_.rfind("200", 0) != 0) {
      asio::write(client, asio::buffer("HTTP/1.1 " + status_ + "\r\nContent-Length: 0\r\n\r\n"));
      return;
    }
    size_t colon = authority.rfind(':');
    auto up = std::make_shared<tcp::socket>(client.get_executor());
    up->connect(tcp::endpoint(asio::ip::make_address(authority.substr(0, colon)),
                              static_cast<uint16_t>(std::stoi(authority.substr(colon + 1)))));
    self.track(*up);
    asio::write(client, asio::buffer("HTTP/1.1 " + status_ + "\r\n\r\n"));
    auto pump = [](tcp::socket& from, tcp::socket& to) {
      char buf[16384];
      beast::error_code ec;
      for (;;) {
        size_t n = from.read_some(asio::buffer(buf), ec);
        if (ec) break;
        asio::write(to, asio::buffer(buf, n), ec);
        if (ec) break;
      }
      ::shutdown(to.native_handle(), SHUT_WR);
    };
    std::thread back([&] { pump(*up, client); });
    pump(client, *up);
    back.join();
  }

  std::string status_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  TcpServer srv_;  // last: stops before the fields above go
};

TEST_F(WsClient, HttpProxyTunnelAndNoProxy) {
  TcpServer srv([&](tcp::socket& s, TcpServer&) {
    PlainWs ws(s);
    ws.accept();
    echo(ws);
  });
  ConnectProxy proxy;
  setenv("HTTP_PROXY",
         ("http://zev%40rin:p%3Ass@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);  // for wss only: must not be used

  auto c = mustDial(wsUrl(srv));
  ASSERT_TRUE(c);
  ASSERT_OK(c->writeText("via proxy\n", 5s));
  auto m = c->read();
  ASSERT_OK(m);
  EXPECT_EQ(*m, "via proxy\n");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string target = "127.0.0.1:" + std::to_string(srv.port());
  EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")), "CONNECT " + target + " HTTP/1.1");
  EXPECT_NE(reqs[0].find("\r\nHost: " + target + "\r\n"), std::string::npos);
  // base64("zev@rin:p:ss")
  EXPECT_NE(reqs[0].find("\r\nProxy-Authorization: Basic emV2QHJpbjpwOnNz\r\n"), std::string::npos)
      << reqs[0];
  c->close();

  // NO_PROXY bypasses the proxy (ports in entries are ignored).
  setenv("NO_PROXY", "example.org, 127.0.0.1:9", 1);
  c = mustDial(wsUrl(srv));
  ASSERT_TRUE(c);
  EXPECT_EQ(proxy.requests().size(), 1u);
  c->close();

  // A proxy that refuses the tunnel makes the dial fail.
  unsetenv("NO_PROXY");
  ConnectProxy refusing("407 Proxy Authentication Required");
  setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(refusing.port())).c_str(), 1);
  auto r = WsConn::dial(wsUrl(srv));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("407"), std::string::npos) << r.error().text();
  ASSERT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(refusing.requests()[0].find("Proxy-Authorization"), std::string::npos);
}

}  // namespace
}  // namespace zevrin::net
