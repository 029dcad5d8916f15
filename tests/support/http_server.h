// A small HTTP/1.1 server for tests, on 127.0.0.1 (plain or TLS with a CA
// made in the test): it records every request and answers through a handler;
// an answer can be held back until the test releases it or the server stops.
// Also an HTTP proxy that serves absolute-form requests and CONNECT tunnels.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zevrin::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// ---- certificates ----

// A CA and a server certificate for localhost and 127.0.0.1, as PEM text.
struct TestPki {
  std::string caPem;
  std::string certPem;
  std::string keyPem;
};

namespace pkidetail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext() stores
// a copy, so the extension made here is freed afterwards.
inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate names itself as issuer and is signed with its own key. A null
// san selects the CA extensions; otherwise the result is an end certificate valid for the names in
// san.
inline Cert makeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* cn,
                     const char* san) {
  static std::atomic<long> serial{1};
  Cert x(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The subject must be complete by now, because a self-signed certificate copies its issuer name
  // from it.
  X509* signer = issuer != nullptr ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  if (san == nullptr) {
    addExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x.get(), signer, NID_subject_alt_name, san);
  }
  // Signing comes last: the signature covers the names, dates, key and extensions set above.
  X509_sign(x.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return x;
}

// Takes ownership of b. The text is copied out first, because the memory belongs to the BIO and
// goes with it.
inline std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace pkidetail

// Creates a new CA and a server key on each call. The CA's private key is not returned, so no
// further certificates can be issued from it later. The server key is written without a
// passphrase.
inline TestPki makeTestPki() {
  using namespace pkidetail;
  Key caKey(EVP_EC_gen("P-256"));
  Cert ca = makeCert(caKey.get(), nullptr, nullptr, "Zevrin Test CA", nullptr);
  Key key(EVP_EC_gen("P-256"));
  Cert cert = makeCert(key.get(), ca.get(), caKey.get(), "localhost", "DNS:localhost,IP:127.0.0.1");
  TestPki p;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, ca.get());
  p.caPem = bioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert.get());
  p.certPem = bioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  p.keyPem = bioText(b);
  return p;
}

// ---- server ----

struct SeenRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  // A header sent more than once keeps only its last value.
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // A missing header and an empty one both give an empty string.
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Hold the answer until release() or stop().
  bool hold = false;
  // Close the connection without answering.
  bool hangUp = false;
};

// Accepts connections on 127.0.0.1 and serves each on a thread of its own.
// Stopping wakes the accept loop and shuts down every connection.
class TcpAcceptor {
 public:
  using Serve = std::function<void(tcp::socket&)>;
  // Port 0 lets the system pick a free port, which is read back before the thread starts. The
  // socket already listens by then, so a client may connect as soon as the constructor returns.
  explicit TcpAcceptor(Serve serve)
      : serve_(std::move(serve)),
        acc_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  ~TcpAcceptor() { stop(); }
  TcpAcceptor(const TcpAcceptor&) = delete;
  TcpAcceptor& operator=(const TcpAcceptor&) = delete;

  uint16_t port() const { return port_; }
  bool stopping() const { return stopped_.load(); }
  asio::io_context& context() { return ioc_; }

  // Registers another socket for stop() to shut down (a duplicate keeps the
  // descriptor's number from being reused before then).
  void track(tcp::socket& s) {
    std::lock_guard<std::mutex> l(mu_);
    fds_.push_back(::dup(s.native_handle()));
  }

  // Only the first call does the work; later ones, such as the destructor's, return at once.
  void stop() {
    if (stopped_.exchange(true)) return;
    {
      // The accept loop blocks in accept(), so a connection to its own port wakes it, and it then
      // sees stopped_.
      tcp::socket s(ioc_);
      beast::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    // After this join no connection can be added, so the lists taken below are complete for the
    // accept loop.
    thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Shutting down the duplicate affects the connection itself, which ends a read or write that
      // a serving thread is blocked in.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      conns.swap(conns_);
    }
    // Joined without holding mu_, because a serving thread may still need it in track().
    for (auto& t : conns) t.join();
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  void loop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(ioc_);
      beast::error_code ec;
      acc_.accept(*s, ec);
      if (stopped_.load() || ec) return;
      std::lock_guard<std::mutex> l(mu_);
      fds_.push_back(::dup(s->native_handle()));
      // The thread shares ownership of the socket, which outlives this loop pass. Finished threads
      // stay in conns_ until stop() joins them.
      conns_.emplace_back([this, s] {
        try {
          serve_(*s);
        } catch (const std::exception&) {
          // A peer that went away or a stop in the middle of a request.
        }
        // The duplicate kept for stop() holds the connection open otherwise.
        beast::error_code ec;
        s->shutdown(tcp::socket::shutdown_both, ec);
      });
    }
  }

  Serve serve_;
  // Declared before acc_, which is built on it. The servers here use blocking calls, which need no
  // run().
  asio::io_context ioc_;
  tcp::acceptor acc_;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

// Each connection is served on its own thread, and the handler is called there without a lock, so
// a handler that keeps state must guard it itself.
class HttpServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit HttpServer(Handler h, const TestPki* tls = nullptr) : handler_(std::move(h)) {
    if (tls != nullptr) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tls->certPem));
      tls_->use_private_key(asio::buffer(tls->keyPem), ssl::context::pem);
    }
    // Created after the TLS context, because a connection may arrive at once and serve() reads
    // tls_.
    acceptor_ = std::make_unique<TcpAcceptor>([this](tcp::socket& s) { serve(s); });
  }
  ~HttpServer() { stop(); }

  uint16_t port() const { return acceptor_->port(); }
  std::string url(const std::string& path, const char* host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port()) + path;
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // Waits until n requests have arrived; false after the limit.
  bool waitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return seen_.size() >= n; });
  }
  // Lets held answers go.
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The flag is set before the acceptor stops, because that joins the serving threads, and one
  // holding an answer would otherwise wait on cv_ forever.
  void stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    acceptor_->stop();
  }

 private:
  template <class Stream>
  void exchange(Stream& s) {
    // Kept across requests: a read may already have taken in the start of the next one.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Allows bodies up to 256 MiB (256 * 2^20 bytes) in place of Beast's smaller default.
      parser.body_limit(256u << 20);
      // Throws when the client closes the connection, which is the usual way out of this loop; the
      // acceptor's thread catches it.
      http::read(s, buf, parser);
      auto& req = parser.get();
      SeenRequest seen;
      seen.method = std::string(req.method_string());
      seen.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[name] = std::string(f.value());
      }
      seen.body = req.body();
      Reply r = handler_(seen);
      {
        std::unique_lock<std::mutex> l(mu_);
        // Recorded after the handler has run and before the answer is written, so a client that
        // has its answer finds its request in requests().
        seen_.push_back(seen);
        cv_.notify_all();
        if (r.hold) cv_.wait(l, [&] { return released_ || stopping_; });
        if (stopping_) return;
      }
      if (r.hangUp) return;
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      for (const auto& [k, v] : r.headers) res.set(k, v);
      res.body() = std::move(r.body);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it must follow the assignment of the body.
      res.prepare_payload();
      http::write(s, res);
      if (!req.keep_alive()) return;
    }
  }

  void serve(tcp::socket& s) {
    if (!tls_) {
      exchange(s);
      return;
    }
    ssl::stream<tcp::socket&> t(s, *tls_);
    t.handshake(ssl::stream_base::server);
    exchange(t);
  }

  Handler handler_;
  std::unique_ptr<ssl::context> tls_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  // Never reset: after release(), later answers marked hold go out at once.
  bool released_ = false;
  bool stopping_ = false;
  std::unique_ptr<TcpAcceptor> acceptor_;  // last: stops before the fields above go
};

// An HTTP proxy: absolute-form requests are answered by forwarding them to
// the origin on 127.0.0.1 named in the target; CONNECT opens a tunnel. It
// records each request head.
class HttpProxy {
 public:
  HttpProxy() : acceptor_([this](tcp::socket& s) { serve(s); }) {}
  uint16_t port() const { return acceptor_.port(); }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> l(mu_);
    return heads_;
  }

 private:
  static std::pair<std::string, uint16_t> splitAuthority(const std::string& a) {
    size_t colon = a.rfind(':');
    return {a.substr(0, colon), static_cast<uint16_t>(std::stoi(a.substr(colon + 1)))};
  }

  void serve(tcp::socket& client) {
    std::string head;
    size_t n = asio::read_until(client, asio::dynamic_buffer(head), "\r\n\r\n");
    // read_until() may read past the blank line; those bytes, such as the start of a body, are
    // sent on once the upstream connection exists.
    std::string rest = head.substr(n);
    head.resize(n);
    {
      std::lock_guard<std::mutex> l(mu_);
      heads_.push_back(head);
    }
    std::string line = head.substr(0, head.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    tcp::socket up(acceptor_.context());
    if (method == "CONNECT") {
      auto [host, port] = splitAuthority(target);
      up.connect(tcp::endpoint(asio::ip::make_address(host), port));
      acceptor_.track(up);
      // Sent only once the origin is connected. A failed connect throws instead, and the client
      // sees its connection close without an answer.
      asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
    } else {
      // http://host:port/path -> "METHOD /path HTTP/1.1" to host:port
      size_t start = target.find("://") + 3;
      size_t slash = target.find('/', start);
      auto [host, port] = splitAuthority(target.substr(start, slash - start));
      up.connect(tcp::endpoint(asio::ip::make_address(host), port));
      acceptor_.track(up);
      std::string fwd = method + " " + target.substr(slash) + line.substr(line.rfind(' ')) +
                        head.substr(line.size());
      asio::write(up, asio::buffer(fwd));
    }
    if (!rest.empty()) asio::write(up, asio::buffer(rest));
    // Copies one direction until it ends, then closes only the sending side of the other socket,
    // so the peer sees the end while data can still flow back.
    auto pump = [](tcp::socket& from, tcp::socket& to) {
      char buf[16384];
      beast::error_code ec;
      for (;;) {
        size_t got = from.read_some(asio::buffer(buf), ec);
        if (ec) break;
        asio::write(to, asio::buffer(buf, got), ec);
        if (ec) break;
      }
      ::shutdown(to.native_handle(), SHUT_WR);
    };
    // Both directions block, so one needs its own thread. It uses up and client by reference and
    // must be joined before they go.
    std::thread back([&] { pump(up, client); });
    pump(client, up);
    back.join();
  }

  std::mutex mu_;
  std::vector<std::string> heads_;
  // Destroyed first, so its threads are joined while the mutex and list they use still exist.
  TcpAcceptor acceptor_;  // last
};

}  // namespace zevrin::testsupport
