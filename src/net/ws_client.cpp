// <utility> first: this Boost's awaitable.hpp uses std::exchange without it.
#include <utility>
//
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <optional>

#include "core/callback_slot.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/thread.h"
#include "net/proxy.h"
#include "net/url.h"
#include "net/ws_client.h"

namespace zevrin::net {

const Error& errWsTimeout() {
  static const Error e = Error::make("isteklo vrijeme čekanja");
  return e;
}

// Stands for an end from either side: a local close() as well as a server that closed or dropped
// the connection.
const Error& errWsClosed() {
  static const Error e = Error::make("veza je zatvorena");
  return e;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

// A TCP socket that tells its owner whenever a read on it starts. The
// WebSocket reader writes the pong of a ping before it reads on, so the first
// read after a ping shows that the pong has gone out.
class WatchedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit WatchedSocket(asio::io_context& ioc) : sock_(ioc) {}

  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& next_layer() { return sock_; }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  tcp::socket& socket() { return sock_; }
  void onRead(std::function<void()> fn) { onRead_ = std::move(fn); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {
    // Called before the read is started, so the owner's state is up to date by the time any data
    // arrives.
    if (onRead_) onRead_();
    return sock_.async_read_some(b, std::forward<Handler>(h));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {
    return sock_.async_write_some(b, std::forward<Handler>(h));
  }
  template <class Buffers>
  size_t read_some(const Buffers& b, error_code& ec) {
    if (onRead_) onRead_();
    return sock_.read_some(b, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, error_code& ec) {
    return sock_.write_some(b, ec);
  }

 private:
  tcp::socket sock_;
  std::function<void()> onRead_;
};

// Closing handshake of a WebSocket over a WatchedSocket: that of its TCP socket.
[[maybe_unused]] void teardown(beast::role_type role, WatchedSocket& s, error_code& ec) {
  // Beast finds this overload and the asynchronous one through the argument's type, so both must
  // stay in the namespace of WatchedSocket.
  ws::teardown(role, s.socket(), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, WatchedSocket& s, Handler&& h) {
  ws::async_teardown(role, s.socket(), std::forward<Handler>(h));
}

std::string base64(std::string_view in) {
  // EVP_EncodeBlock writes four characters for every three bytes begun, plus a zero byte. Five
  // input bytes need 8 + 1 = 9; the resize then drops the zero byte.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string durationText(std::chrono::milliseconds d) {
  // Whole seconds read as "15s", anything finer as "1500ms".
  if (d.count() % 1000 == 0) return sprintf("%llds", static_cast<long long>(d.count() / 1000));
  return sprintf("%lldms", static_cast<long long>(d.count()));
}

// host:port for a CONNECT request, an IPv6 host in brackets.
std::string authority(const Url& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return h + ":" + std::to_string(u.portNumber());
}

// Equal to the count of time_point::max(), so a caller passing that value switches the read
// deadline off.
constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

}  // namespace

// The state shared by plain and TLS connections. Caller-side methods post
// work to the connection's I/O thread and wait for its answer; everything
// named io* runs on that thread only.
struct WsConn::Impl {
  // The TLS context is held in the base class, so it is there before the derived class builds its
  // stream on it and outlives that stream.
  Impl(const WsDialOptions& o, std::unique_ptr<ssl::context> ctx)
      : opt(o), sslCtx(std::move(ctx)) {}
  virtual ~Impl() { stopAndJoin(); }

  // Kept out of the constructor so that the thread starts only once the derived object is
  // complete. dial needs it running, as it waits for an answer from this thread.
  void start() {
    thread = Thread([this] {
      // An exception from a handler leaves run(), which may simply be called again to carry on
      // with the remaining handlers. A normal return means that no work is left.
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          logf("WebSocket: neočekivana iznimka: %s", e.what());
        }
      }
    });
  }

  // Posts fn unless the connection is closed.
  bool submit(std::function<void()> fn) {
    // Checking closed and posting under one lock means that no caller's work is queued behind the
    // final ioBreak.
    std::lock_guard<std::mutex> l(opMu);
    if (closed) return false;
    asio::post(ioc, std::move(fn));
    return true;
  }

  // May be called repeatedly: only the first call posts the break, the others just join. Work
  // posted earlier still runs before the break.
  void stopAndJoin() {
    {
      std::lock_guard<std::mutex> l(opMu);
      if (!closed) {
        closed = true;
        asio::post(ioc, [this] { ioBreak(errWsClosed()); });
      }
      // Without the guard, run() returns once the broken operations have reported back; with it in
      // place the join would wait forever.
      work.reset();
    }
    // Several closers may join at once. On the I/O thread itself (the
    // connection destroyed from its onPing callback, which it must not be)
    // the thread would go to the reaper with the io_context gone under it.
    thread.join();
  }

  Error dial(const Url& target, const std::optional<Url>& proxy) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto p = std::make_shared<std::promise<Error>>();
    auto f = p->get_future();
    if (!submit([this, target, proxy, p] {
          asio::co_spawn(ioc, ioDial(target, proxy), [p](std::exception_ptr ex, Error e) {
            // An exception in the coroutine is turned into an Error here; otherwise the caller
            // would not learn the cause.
            if (ex) {
              try {
                std::rethrow_exception(ex);
              } catch (const std::exception& x) {
                e = Error::make(cat("WebSocket: ", x.what()));
              } catch (...) {
                e = Error::make("WebSocket: nepoznata iznimka");
              }
            }
            p->set_value(e);
          });
        })) {
      return errWsClosed();
    }
    return waitFor(f);
  }

  Result<std::string> read() {
    // Held until the answer is there, since the stream allows one read at a time. close() does not
    // take this lock, so it can end a waiting read.
    std::lock_guard<std::mutex> r(readMu);
    auto p = std::make_shared<std::promise<Result<std::string>>>();
    auto f = p->get_future();
    if (!submit([this, p] { ioStartRead(p); })) return errWsClosed();
    return waitFor(f);
  }

  Error write(std::string_view text, std::chrono::milliseconds deadline) {
    std::lock_guard<std::mutex> w(writeMu);
    // Counted from when the writer gets its turn; time spent waiting for another writer does not
    // use up the deadline.
    auto due = Clock::now() + deadline;
    auto data = std::make_shared<std::string>(text);
    auto p = std::make_shared<std::promise<Error>>();
    auto f = p->get_future();
    if (!submit([this, data, due, p] { ioStartWrite(data, due, p); })) return errWsClosed();
    return waitFor(f);
  }

  void setReadDeadline(Clock::time_point t) {
    // Stored before the re-arm is posted, so ioArmReadTimer sees the new value. After a close the
    // post is refused, which does no harm.
    readDeadline.store(t.time_since_epoch().count());
    submit([this] { ioArmReadTimer(); });
  }

  void setPing(std::function<void()> fn) { ping.set(std::move(fn)); }

  // Runs the ping callback on the I/O thread.
  void callPing() {
    auto fn = ping.get();
    if (!fn) return;
    // An exception must stop here, as it would otherwise pass through Beast's read operation,
    // which calls this.
    try {
      (*fn)();
    } catch (const std::exception& e) {
      logf("WebSocket: iznimka u obradi pinga: %s", e.what());
    }
  }

  Clock::time_point deadline() const {
    return Clock::time_point(Clock::duration(readDeadline.load()));
  }

  template <class T>
  static T waitFor(std::future<T>& f) {
    try {
      // If the handler holding the promise is destroyed without answering, get() throws
      // future_error, and the caller sees a closed connection instead of hanging.
      return f.get();
    } catch (const std::future_error&) {
      return T(errWsClosed());  // the I/O thread dropped the request
    }
  }

  virtual asio::awaitable<Error> ioDial(Url target, std::optional<Url> proxy) = 0;
  virtual void ioStartRead(std::shared_ptr<std::promise<Result<std::string>>> p) = 0;
  virtual void ioStartWrite(std::shared_ptr<std::string> data, Clock::time_point due,
                            std::shared_ptr<std::promise<Error>> p) = 0;
  virtual void ioArmReadTimer() = 0;
  virtual void ioBreak(const Error& why) = 0;

  WsDialOptions opt;
  std::unique_ptr<ssl::context> sslCtx;
  // Declared before the work guard and the thread that use it, so it is built before them and
  // destroyed after them.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  Thread thread;  // runs ioc

  std::mutex opMu;  // guards closed and work
  bool closed = false;
  std::mutex readMu;   // one reader at a time
  std::mutex writeMu;  // serializes writers
  CallbackSlot<void()> ping;
  std::atomic<Clock::rep> readDeadline{kNoDeadline};
};

namespace {

template <class Stream>
class Conn final : public WsConn::Impl {
  // Tells the TLS stream from the bare socket at compile time, so the TLS step in ioDial exists
  // only where there is a TLS layer.
  static constexpr bool kTls = !std::is_same_v<Stream, WatchedSocket>;

 public:
  // streamArgs after the io_context: the TLS context for a TLS stream.
  template <class... A>
  Conn(const WsDialOptions& o, std::unique_ptr<ssl::context> ctx, A&... streamArgs)
      : Impl(o, std::move(ctx)), ws_(ioc, streamArgs...) {
    init();
  }
  // The thread has to stop here, while the stream and timers still exist. By the time the base
  // destructor runs they are gone, and its call finds the connection already closed.
  ~Conn() override { stopAndJoin(); }

 private:
  void init() {
    // Beast's own time-outs and pings are switched off, so the timers of this class alone decide
    // when a connection has failed.
    ws::stream_base::timeout t{};
    t.handshake_timeout = ws::stream_base::none();
    t.idle_timeout = ws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(opt.readLimit);
    ws_.auto_fragment(false);  // every message is one frame
    // Beast reports control frames only while a read is under way, so pings are noticed and
    // answered only as long as somebody keeps calling read().
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind != ws::frame_type::ping) return;
      callPing();
      // Beast writes the pong with the ping's payload next; it must be out
      // before the pong deadline, which the reader's next socket read shows.
      pongPending_ = true;
      // Setting a new expiry cancels the previous wait, so a further ping starts the pong deadline
      // afresh.
      pongTimer_.expires_after(opt.pongTimeout);
      pongTimer_.async_wait([this](error_code ec) {
        if (ec || !pongPending_) return;
        ioBreak(Error::wrap("odgovor na ping", errWsTimeout()));
      });
    });
    watched().onRead([this] { pongPending_ = false; });
  }

  WatchedSocket& watched() {
    if constexpr (kTls) {
      return ws_.next_layer().next_layer();
    } else {
      return ws_.next_layer();
    }
  }
  tcp::socket& sock() { return watched().socket(); }

  Error errorFor(const error_code& ec, const char* what) {
    // Comes first because a local break makes pending operations fail with a mere "aborted"; the
    // stored reason says why.
    if (!broken_.ok()) return broken_;
    if (ec == ws::error::closed) {
      auto r = ws_.reason();
      std::string text = sprintf("server je zatvorio vezu (kod %d)", static_cast<int>(r.code));
      if (!r.reason.empty()) text += ": " + std::string(r.reason.c_str());
      return Error::withText(text, errWsClosed());
    }
    if (ec == ws::error::message_too_big) {
      return Error::make(sprintf("poruka od servera veća je od %zu bajtova", opt.readLimit));
    }
    // The server went away without a closing handshake. It still carries errWsClosed(), so callers
    // can treat it like an orderly close.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      return Error::withText(cat(what, ": server je prekinuo vezu (", ec.message(), ")"),
                             errWsClosed());
    }
    return Error::make(cat(what, ": ", ec.message()));
  }

  // The one way a connection ends, and it can be repeated: the first reason is kept. Closing the
  // socket and cancelling the resolver and timers makes each pending operation complete with an
  // error, which answers waiting callers and lets the I/O thread run out of work.
  void ioBreak(const Error& why) override {
    if (broken_.ok()) broken_ = why;
    error_code ignored;
    sock().shutdown(tcp::socket::shutdown_both, ignored);
    sock().close(ignored);
    resolver_.cancel();
    dialTimer_.cancel();
    readTimer_.cancel();
    pongTimer_.cancel();
    writeTimer_.cancel();
  }

  void ioArmReadTimer() override {
    // Without a read under way there is nothing to time; ioStartRead arms the timer itself from
    // the stored deadline.
    if (!readPending_) return;
    auto due = deadline();
    if (due.time_since_epoch().count() == kNoDeadline) {
      readTimer_.cancel();
      return;
    }
    // This drops the earlier wait, whose handler then gets an error code and returns.
    readTimer_.expires_at(due);
    readTimer_.async_wait([this](error_code ec) {
      if (ec || !readPending_) return;
      // The deadline can be moved after the timer fired but before this handler runs, so it is
      // read again here.
      if (Clock::now() < deadline()) {
        ioArmReadTimer();  // moved on meanwhile
        return;
      }
      // A missed deadline ends the whole connection, not just the read, so it cannot be used to
      // poll for messages.
      ioBreak(Error::wrap("nema poruke od servera", errWsTimeout()));
    });
  }

  void ioStartRead(std::shared_ptr<std::promise<Result<std::string>>> p) override {
    if (!readErr_.ok()) {
      p->set_value(readErr_);
      return;
    }
    if (!broken_.ok()) {
      readErr_ = broken_;
      p->set_value(readErr_);
      return;
    }
    // A deadline already past fails the read without touching the stream, even if a message has
    // arrived, and breaks the connection as the timer would.
    if (Clock::now() >= deadline()) {
      readErr_ = Error::wrap("nema poruke od servera", errWsTimeout());
      ioBreak(readErr_);
      p->set_value(readErr_);
      return;
    }
    // Set before ioArmReadTimer, which does nothing while no read is pending.
    readPending_ = true;
    buf_.clear();
    ioArmReadTimer();
    ws_.async_read(buf_, [this, p](error_code ec, size_t) {
      readPending_ = false;
      // If the next message was already buffered, Beast goes on after the pong without a socket
      // read, so the completed read has to clear the flag as well.
      pongPending_ = false;
      readTimer_.cancel();
      if (ec) {
        readErr_ = errorFor(ec, "čitanje");
        // A failed read breaks the connection for writers too, and readErr_ gives the same error
        // to later readers.
        ioBreak(readErr_);
        p->set_value(readErr_);
        return;
      }
      p->set_value(beast::buffers_to_string(buf_.data()));
    });
  }

  void ioStartWrite(std::shared_ptr<std::string> data, Clock::time_point due,
                    std::shared_ptr<std::promise<Error>> p) override {
    if (!broken_.ok()) {
      p->set_value(broken_);
      return;
    }
    writePending_ = true;
    writeTimer_.expires_at(due);
    // Running out of time breaks the connection, because a frame that is only partly sent leaves
    // the stream unusable for another message.
    writeTimer_.async_wait([this](error_code ec) {
      if (ec || !writePending_) return;
      ioBreak(Error::wrap("slanje", errWsTimeout()));
    });
    ws_.text(true);
    // The handler holds data so that the bytes outlive the asynchronous write; the buffer itself
    // only points at them.
    ws_.async_write(asio::buffer(*data), [this, p, data](error_code ec, size_t) {
      writePending_ = false;
      writeTimer_.cancel();
      if (ec) {
        Error e = errorFor(ec, "slanje");
        ioBreak(e);
        p->set_value(e);
        return;
      }
      p->set_value(Error());
    });
  }

// GCC 12 wrongly pairs the coroutine frame's sized delete with the global new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  asio::awaitable<Error> ioDial(Url target, std::optional<Url> proxy) override {
    // Goes through DNS, TCP, the proxy's tunnel, TLS and the WebSocket handshake in turn, with one
    // timer over them all. Each co_await leaves its outcome in ec, which the next one overwrites,
    // so it is checked right after every step.
    error_code ec;
    auto step = [&](const std::string& what) -> Error {
      // The time-out is tested before ec, which then only shows that the operation was aborted by
      // ioBreak.
      if (dialTimedOut_) {
        return Error::wrap(
            sprintf("uspostava veze (%s)", durationText(opt.handshakeTimeout).c_str()),
            errWsTimeout());
      }
      if (!broken_.ok()) return broken_;
      return Error::make(cat(what, ": ", ec.message()));
    };
    auto fail = [&](Error e) -> Error {
      ioBreak(e);
      return e;
    };
    auto use = asio::redirect_error(asio::use_awaitable, ec);

    dialTimer_.expires_after(opt.handshakeTimeout);
    dialTimer_.async_wait([this](error_code tec) {
      if (tec) return;
      dialTimedOut_ = true;
      ioBreak(Error::wrap("uspostava veze", errWsTimeout()));
    });

    // With a proxy only the proxy's name is resolved here; the target's name goes to the proxy
    // inside the CONNECT request.
    const Url& first = proxy ? *proxy : target;
    auto endpoints =
        co_await resolver_.async_resolve(first.host, std::to_string(first.portNumber()), use);
    if (ec) co_return fail(step(cat("DNS ", first.host)));
    co_await asio::async_connect(sock(), endpoints, use);
    if (ec) co_return fail(step(cat("TCP ", first.hostPort())));

    if (proxy) {
      std::string req =
          cat("CONNECT ", authority(target), " HTTP/1.1\r\nHost: ", authority(target), "\r\n");
      if (proxy->hasUser) {
        req += "Proxy-Authorization: Basic " + base64(proxy->user + ":" + proxy->password) + "\r\n";
      }
      req += "\r\n";
      co_await asio::async_write(sock(), asio::buffer(req), use);
      if (ec) co_return fail(step("proxy"));
      std::string resp;
      // Returns the length up to and including the blank line, though resp may hold more. An
      // answer whose headers outgrow 16384 bytes fails.
      size_t n = co_await asio::async_read_until(sock(), asio::dynamic_buffer(resp, 16384),
                                                 "\r\n\r\n", use);
      if (ec) co_return fail(step("proxy"));
      std::string statusLine = resp.substr(0, resp.find("\r\n"));
      auto parts = splitFields(statusLine);
      // "HTTP/1.1 200 OK" splits into "HTTP/1.1", "200" and "OK"; any three-character status
      // starting with 2 opens the tunnel.
      if (parts.size() < 2 || !startsWith(parts[0], "HTTP/") || parts[1].size() != 3 ||
          parts[1][0] != '2') {
        co_return fail(Error::make(sprintf("proxy %s odbija tunel: %s", proxy->hostPort().c_str(),
                                           quote(statusLine).c_str())));
      }
      // The later steps read straight from the socket and would never see bytes left in resp, so
      // extra data is an error.
      if (resp.size() != n) {
        co_return fail(Error::make("proxy: neočekivani podaci iza odgovora"));
      }
    }

    if constexpr (kTls) {
      SSL* s = ws_.next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      // A certificate wildcard must fill a whole label: "*.example.com" may match,
      // "w*.example.com" does not.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      bool ok;
      // An address is compared with the IP entries of the certificate. The server name extension
      // takes only host names, so it is set just in the other branch.
      if (isIpLiteral(target.host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) == 1;
      } else {
        ok = SSL_set_tlsext_host_name(s, target.host.c_str()) == 1 &&
             X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0) == 1;
      }
      if (!ok) co_return fail(Error::make("TLS: ne mogu postaviti ime poslužitelja"));
      // Has to be set before the handshake, which then fails on a bad certificate or a name that
      // does not match.
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client, use);
      if (ec) {
        long vr = SSL_get_verify_result(s);
        // The certificate is blamed only if neither the timer nor a close ended the handshake.
        if (!dialTimedOut_ && broken_.ok() && vr != X509_V_OK) {
          co_return fail(Error::make(
              cat("TLS: certifikat servera nije valjan: ", X509_verify_cert_error_string(vr))));
        }
        co_return fail(step("TLS"));
      }
    }

    ws::response_type res;
    co_await ws_.async_handshake(res, target.hostPort(), target.requestTarget(), use);
    if (ec) {
      if (!dialTimedOut_ && broken_.ok() && ec == ws::error::upgrade_declined) {
        co_return fail(Error::make(sprintf("server odbija WebSocket (HTTP %d)", res.result_int())));
      }
      co_return fail(step("WebSocket rukovanje"));
    }
    dialTimer_.cancel();
    // The timer may have fired when the handshake had already succeeded but this coroutine had not
    // yet resumed. The socket is closed by then, so the dial must fail.
    if (dialTimedOut_) co_return fail(step(""));
    co_return Error();
  }
#pragma GCC diagnostic pop

  ws::stream<Stream> ws_;
  tcp::resolver resolver_{ioc};
  asio::steady_timer dialTimer_{ioc};
  asio::steady_timer readTimer_{ioc};
  asio::steady_timer pongTimer_{ioc};
  asio::steady_timer writeTimer_{ioc};
  beast::flat_buffer buf_;
  // These flags and both errors are used on the I/O thread only and therefore need no lock.
  bool dialTimedOut_ = false;
  bool readPending_ = false;
  bool writePending_ = false;
  bool pongPending_ = false;
  Error broken_;   // why the connection was broken, first reason
  Error readErr_;  // a failed read fails every later one
};

}  // namespace

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() = default;

Result<std::shared_ptr<WsConn>> WsConn::dial(const std::string& url, const WsDialOptions& opt) {
  try {
    auto u = parseUrl(url);
    if (!u.ok()) return u.error();
    if (u->scheme != "ws" && u->scheme != "wss") {
      return Error::make(sprintf("nepodržana shema %s", quote(u->scheme).c_str()));
    }
    auto proxy = proxyFromEnvironment(*u);
    if (!proxy.ok()) return proxy.error();
    std::unique_ptr<Impl> impl;
    if (u->scheme == "wss") {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
      if (SSL_CTX_set_default_verify_paths(ctx->native_handle()) != 1) {
        return Error::make("TLS: ne mogu učitati sustavske certifikate");
      }
      // Taken before the pointer is moved; the context stays at the same address, so the reference
      // remains good for the stream.
      ssl::context& ref = *ctx;
      impl = std::make_unique<Conn<ssl::stream<WatchedSocket>>>(opt, std::move(ctx), ref);
    } else {
      impl = std::make_unique<Conn<WatchedSocket>>(opt, nullptr);
    }
    impl->start();
    // On failure impl is destroyed on return, which stops and joins the I/O thread.
    if (Error e = impl->dial(*u, *proxy); !e.ok()) return e;
    return std::shared_ptr<WsConn>(new WsConn(std::move(impl)));
  } catch (const std::exception& e) {
    return Error::make(cat("WebSocket: ", e.what()));
  }
}

Result<std::string> WsConn::read() {
  try {
    return impl_->read();
  } catch (const std::exception& e) {
    return Error::make(cat("čitanje: ", e.what()));
  }
}

void WsConn::setReadDeadline(std::chrono::steady_clock::time_point t) {
  // There is no result to carry an error, so an exception is only logged.
  try {
    impl_->setReadDeadline(t);
  } catch (const std::exception& e) {
    logf("WebSocket: %s", e.what());
  }
}

void WsConn::onPing(std::function<void()> fn) {
  impl_->setPing(std::move(fn));
}

Error WsConn::writeText(std::string_view text, std::chrono::milliseconds deadline) {
  try {
    return impl_->write(text, deadline);
  } catch (const std::exception& e) {
    return Error::make(cat("slanje: ", e.what()));
  }
}

// Ends a read() or writeText() waiting on another thread with errWsClosed() and returns once the
// I/O thread has finished. Later calls get the same error.
void WsConn::close() {
  try {
    impl_->stopAndJoin();
  } catch (const std::exception& e) {
    logf("WebSocket: %s", e.what());
  }
}

}  // namespace zevrin::net
