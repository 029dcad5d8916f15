// One thread per relay polls the listening socket, a wake-up descriptor and
// both ends of every connection. TLS runs on memory BIOs, so that the relay
// does all socket I/O itself (non-blocking, without SIGPIPE), and every
// direction is bounded by a buffer of its own: a side that does not read
// holds up only its own connection.
//
// libnice waits without end for a TURN server whose TCP connection was
// accepted but never answers; a TCP connection refused at once it skips. So
// the relay sets up its first TLS connection before libnice gathers
// (waitReady) and hands it to libnice's first connection; when that fails,
// the relay stops listening, and libnice's connection is refused.
#include "webrtc/internal/turn_tls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/strings.h"

namespace zevrin::webrtc {

namespace {

using Clock = std::chrono::steady_clock;

// libnice opens one TCP connection per local address that it gathers from;
// a handful is plenty, and whatever else finds the port gets no more.
constexpr size_t kMaxConnections = 8;
// Bytes held per direction and connection (TURN messages are small; what is
// relayed over TCP is paced by the other side's window).
constexpr size_t kBufferCap = 64 * 1024;
// TCP connect and TLS handshake together; gathering waits for the first.
constexpr auto kSetupTimeout = std::chrono::seconds(5);

bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "nepoznata greška" : out;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

size_t pending(BIO* b) {
  return b ? BIO_ctrl_pending(b) : 0;
}

// One TLS connection to the server and, once libnice has connected, its end.
struct Conn {
  enum Phase { Connecting, Handshake, Open } phase = Connecting;
  int local = -1;   // libnice's end; none yet for the first connection
  int remote = -1;  // the TCP connection to the server
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;   // TLS records from the server, for OpenSSL
  BIO* wbio = nullptr;   // OpenSSL's records, for the server
  std::string toServer;  // plain bytes from libnice, not yet encrypted
  std::string wire;      // encrypted bytes not yet sent to the server
  std::string toLocal;   // plain bytes from the server, not yet given to libnice
  Clock::time_point deadline;
  bool done = false;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (ssl) SSL_free(ssl);  // and its BIOs
    closeFd(local);
    closeFd(remote);
  }
  size_t held() const { return toServer.size() + wire.size() + toLocal.size() + pending(rbio); }
};

}  // namespace

struct TurnTlsRelay::State {
  std::string host, what;
  sockaddr_storage server{};
  socklen_t serverLen = 0;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  int wakeFd = -1;
  bool loggedFailure = false;
  bool loggedFull = false;

  std::mutex mu;  // guards ready
  std::condition_variable cv;
  enum class Ready { Pending, Yes, No } ready = Ready::Pending;

  ~State() {
    if (ctx) SSL_CTX_free(ctx);
    closeFd(listenFd);
    closeFd(wakeFd);
  }

  void run();
  std::unique_ptr<Conn> dial();
  void accept(std::vector<std::unique_ptr<Conn>>& conns);
  void step(Conn& c, short remoteEv);
  void startTls(Conn& c);
  void pumpTls(Conn& c);
  void readLocal(Conn& c);
  void writeLocal(Conn& c);
  void readRemote(Conn& c);
  void writeRemote(Conn& c);
  void fail(Conn& c, const std::string& why);
  void settle(Ready r);
};

void TurnTlsRelay::State::settle(Ready r) {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (ready != Ready::Pending) return;
    ready = r;
  }
  cv.notify_all();
}

void TurnTlsRelay::State::fail(Conn& c, const std::string& why) {
  c.done = true;
  if (c.local < 0 && ready == Ready::Pending) {
    // The first connection: libnice is told at once that there is no server.
    closeFd(listenFd);
    settle(Ready::No);
  }
  if (loggedFailure) return;
  loggedFailure = true;
  logf("WebRTC: TURN poslužitelj %s: %s", what.c_str(), why.c_str());
}

std::unique_ptr<Conn> TurnTlsRelay::State::dial() {
  auto c = std::make_unique<Conn>();
  c->deadline = Clock::now() + kSetupTimeout;
  c->remote = ::socket(server.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->remote < 0) {
    fail(*c, cat("TCP utičnica: ", std::strerror(errno)));
    return c;
  }
  int on = 1;
  ::setsockopt(c->remote, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(c->remote, reinterpret_cast<const sockaddr*>(&server), serverLen) < 0 &&
      errno != EINPROGRESS)
    fail(*c, cat("veza nije uspostavljena: ", std::strerror(errno)));
  return c;
}

void TurnTlsRelay::State::accept(std::vector<std::unique_ptr<Conn>>& conns) {
  while (listenFd >= 0) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a connection that went away meanwhile
    // The first connection, set up already, is the first one's to use.
    auto unused = std::find_if(conns.begin(), conns.end(),
                               [](const std::unique_ptr<Conn>& c) { return c->local < 0; });
    if (unused != conns.end()) {
      (*unused)->local = fd;
      continue;
    }
    if (conns.size() >= kMaxConnections) {
      if (!loggedFull) {
        loggedFull = true;
        logf("WebRTC: TURN poslužitelj %s: previše veza, nova je odbijena", what.c_str());
      }
      ::close(fd);
      continue;
    }
    auto c = dial();
    c->local = fd;
    conns.push_back(std::move(c));
  }
}

void TurnTlsRelay::State::startTls(Conn& c) {
  c.ssl = SSL_new(ctx);
  if (!c.ssl) {
    fail(c, "TLS: " + sslErrors());
    return;
  }
  c.rbio = BIO_new(BIO_s_mem());
  c.wbio = BIO_new(BIO_s_mem());
  if (!c.rbio || !c.wbio) {
    BIO_free(c.rbio);
    BIO_free(c.wbio);
    c.rbio = c.wbio = nullptr;
    fail(c, "TLS: " + sslErrors());
    return;
  }
  SSL_set_bio(c.ssl, c.rbio, c.wbio);
  X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok = isIpLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                              : SSL_set_tlsext_host_name(c.ssl, host.c_str()) == 1 &&
                                    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
  if (!ok) {
    fail(c, "TLS: ne mogu postaviti ime poslužitelja");
    return;
  }
  SSL_set_connect_state(c.ssl);
  c.phase = Conn::Handshake;
}

void TurnTlsRelay::State::pumpTls(Conn& c) {
  if (c.phase == Conn::Handshake) {
    ERR_clear_error();
    int r = SSL_do_handshake(c.ssl);
    if (r != 1) {
      int e = SSL_get_error(c.ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      long vr = SSL_get_verify_result(c.ssl);
      if (vr != X509_V_OK)
        fail(c,
             cat("TLS: certifikat poslužitelja nije valjan: ", X509_verify_cert_error_string(vr)));
      else
        fail(c, "TLS: rukovanje nije uspjelo: " + sslErrors());
      return;
    }
    c.phase = Conn::Open;
    if (c.local < 0) settle(Ready::Yes);
  }
  // libnice's bytes out, as long as the wire to the server has room.
  while (!c.toServer.empty() && c.wire.size() < kBufferCap) {
    ERR_clear_error();
    int n = SSL_write(c.ssl, c.toServer.data(), static_cast<int>(c.toServer.size()));
    if (n <= 0) {
      fail(c, "TLS: slanje nije uspjelo: " + sslErrors());
      return;
    }
    c.toServer.erase(0, static_cast<size_t>(n));
  }
  // The server's bytes in, as long as libnice's side has room.
  char buf[16384];
  while (c.toLocal.size() < kBufferCap) {
    ERR_clear_error();
    int want = static_cast<int>(std::min(sizeof buf, kBufferCap - c.toLocal.size()));
    int n = SSL_read(c.ssl, buf, want);
    if (n > 0) {
      c.toLocal.append(buf, static_cast<size_t>(n));
      continue;
    }
    int e = SSL_get_error(c.ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    if (e == SSL_ERROR_ZERO_RETURN)
      c.done = true;  // the server closed the connection
    else
      fail(c, "TLS: primanje nije uspjelo: " + sslErrors());
    return;
  }
}

void TurnTlsRelay::State::readLocal(Conn& c) {
  char buf[16384];
  while (c.local >= 0 && !c.done && c.toServer.size() < kBufferCap) {
    ssize_t n = ::recv(c.local, buf, std::min(sizeof buf, kBufferCap - c.toServer.size()), 0);
    if (n > 0) {
      c.toServer.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      c.done = true;  // libnice closed its end
    } else {
      return;
    }
  }
}

// Also once the connection is done: what the server sent before it closed
// still goes to libnice, as far as its socket takes it.
void TurnTlsRelay::State::writeLocal(Conn& c) {
  while (c.local >= 0 && !c.toLocal.empty()) {
    ssize_t n = ::send(c.local, c.toLocal.data(), c.toLocal.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.toLocal.erase(0, static_cast<size_t>(n));
    } else {
      if (errno != EAGAIN && errno != EINTR) c.done = true;
      return;
    }
  }
}

void TurnTlsRelay::State::readRemote(Conn& c) {
  char buf[16384];
  // Only as much as can go on towards libnice.
  while (!c.done && c.toLocal.size() < kBufferCap && pending(c.rbio) < kBufferCap) {
    ssize_t n = ::recv(c.remote, buf, sizeof buf, 0);
    if (n > 0) {
      BIO_write(c.rbio, buf, static_cast<int>(n));
    } else if (n == 0) {
      if (c.phase == Conn::Open)
        c.done = true;  // the server closed the connection
      else
        fail(c, "poslužitelj je zatvorio vezu prije TLS-a");
    } else if (errno != EAGAIN && errno != EINTR) {
      fail(c, cat("veza je prekinuta: ", std::strerror(errno)));
    } else {
      return;
    }
  }
}

void TurnTlsRelay::State::writeRemote(Conn& c) {
  char buf[16384];
  for (int n; (n = BIO_read(c.wbio, buf, sizeof buf)) > 0;)
    c.wire.append(buf, static_cast<size_t>(n));
  while (!c.done && !c.wire.empty()) {
    ssize_t n = ::send(c.remote, c.wire.data(), c.wire.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.wire.erase(0, static_cast<size_t>(n));
    } else {
      if (errno != EAGAIN && errno != EINTR)
        fail(c, cat("veza je prekinuta: ", std::strerror(errno)));
      return;
    }
  }
}

void TurnTlsRelay::State::step(Conn& c, short remoteEv) {
  if (c.phase != Conn::Open && Clock::now() >= c.deadline) {
    fail(c, "TLS veza nije uspostavljena na vrijeme");
    return;
  }
  if (c.phase == Conn::Connecting) {
    readLocal(c);  // libnice's first request waits in toServer
    if (c.done || !(remoteEv & (POLLOUT | POLLERR | POLLHUP))) return;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(c.remote, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      fail(c, cat("veza nije uspostavljena: ", std::strerror(err)));
      return;
    }
    startTls(c);
  }
  // Until nothing moves: each pass may make room or work for another.
  for (int pass = 0; pass < 8 && !c.done; pass++) {
    size_t before = c.held();
    auto phase = c.phase;
    readLocal(c);
    readRemote(c);
    if (!c.done) pumpTls(c);
    if (!c.done) writeRemote(c);
    writeLocal(c);
    if (c.held() == before && phase == c.phase) break;
  }
}

void TurnTlsRelay::State::run() {
  std::vector<std::unique_ptr<Conn>> conns;
  conns.push_back(dial());
  std::vector<pollfd> fds;
  for (;;) {
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->done; });
    fds.clear();
    fds.push_back({wakeFd, POLLIN, 0});
    fds.push_back({listenFd, POLLIN, 0});  // ignored once closed (-1)
    auto now = Clock::now();
    int timeout = -1;
    for (auto& c : conns) {
      short lev = 0, rev = 0;
      if (c->toServer.size() < kBufferCap) lev |= POLLIN;
      if (!c->toLocal.empty()) lev |= POLLOUT;
      if (c->phase == Conn::Connecting) {
        rev = POLLOUT;
      } else {
        if (c->toLocal.size() < kBufferCap) rev |= POLLIN;
        if (!c->wire.empty()) rev |= POLLOUT;
      }
      fds.push_back({c->local, lev, 0});
      fds.push_back({c->remote, rev, 0});
      if (c->phase != Conn::Open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - now);
        int ms = static_cast<int>(std::max<int64_t>(left.count(), 0)) + 1;
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      logf("WebRTC: TURN poslužitelj %s: poll: %s", what.c_str(), std::strerror(errno));
      settle(Ready::No);
      return;
    }
    if (fds[0].revents) return;  // stop()
    for (size_t i = 0; i < conns.size(); i++) {
      short lev = fds[2 + 2 * i].revents, rev = fds[3 + 2 * i].revents;
      if (lev || rev || conns[i]->phase != Conn::Open) step(*conns[i], rev);
    }
    if (fds[1].revents) accept(conns);
  }
}

Result<std::unique_ptr<TurnTlsRelay>> TurnTlsRelay::start(const std::string& host,
                                                          const std::string& ip, uint16_t port,
                                                          const std::string& what) {
  auto st = std::make_shared<State>();
  st->host = host;
  st->what = what;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    return Error::make("TURN preko TLS-a: neispravna adresa " + ip);
  std::memcpy(&st->server, res->ai_addr, res->ai_addrlen);
  st->serverLen = static_cast<socklen_t>(res->ai_addrlen);
  freeaddrinfo(res);

  st->ctx = SSL_CTX_new(TLS_client_method());
  if (!st->ctx) return Error::make("TURN preko TLS-a: " + sslErrors());
  SSL_CTX_set_min_proto_version(st->ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(st->ctx) != 1)
    return Error::make("TLS: ne mogu učitati sustavske certifikate");
  SSL_CTX_set_verify(st->ctx, SSL_VERIFY_PEER, nullptr);

  st->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  st->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (st->wakeFd < 0 || st->listenFd < 0)
    return Error::make(cat("TURN preko TLS-a: ", std::strerror(errno)));
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof lo;
  if (::bind(st->listenFd, reinterpret_cast<sockaddr*>(&lo), sizeof lo) < 0 ||
      ::listen(st->listenFd, static_cast<int>(kMaxConnections)) < 0 ||
      ::getsockname(st->listenFd, reinterpret_cast<sockaddr*>(&lo), &len) < 0)
    return Error::make(cat("TURN preko TLS-a: lokalna utičnica: ", std::strerror(errno)));

  std::unique_ptr<TurnTlsRelay> r(new TurnTlsRelay());
  r->port_ = ntohs(lo.sin_port);
  r->st_ = st;
  r->thread_ = Thread([st] { st->run(); });
  return r;
}

TurnTlsRelay::~TurnTlsRelay() {
  stop();
}

bool TurnTlsRelay::waitReady() {
  std::unique_lock<std::mutex> lk(st_->mu);
  // The relay's own deadline ends the wait; the margin only guards it.
  st_->cv.wait_for(lk, kSetupTimeout + std::chrono::seconds(1),
                   [&] { return st_->ready != State::Ready::Pending; });
  return st_->ready == State::Ready::Yes;
}

void TurnTlsRelay::stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(st_->wakeFd, &one, sizeof one);  // below its limit: taken
  thread_.join();
  st_->settle(State::Ready::No);  // wakes a waitReady() under way
}

}  // namespace zevrin::webrtc
