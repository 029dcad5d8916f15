// A signalling server running in this process, and small blocking
// WebSocket and HTTP clients that talk to it over loopback.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/random.h"
#include "proto/msg.h"
#include "signal/server.h"
#include "support/temp_dir.h"

namespace zevrin::signal::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

inline void setRecvTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

using testsupport::TempDir;

// The server on its own thread, owned and joined by this object.
class RunningServer {
 public:
  explicit RunningServer(Config cfg) {
    cfg.listen = "127.0.0.1:0";
    auto s = Server::start(std::move(cfg));
    if (!s.ok()) {
      ADD_FAILURE() << s.error().text();
      return;
    }
    srv_ = std::move(*s);
    thread_ = std::thread([this] { srv_->run(); });
  }
  ~RunningServer() {
    if (srv_) srv_->stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return srv_ ? srv_->port() : 0; }

 private:
  std::unique_ptr<Server> srv_;
  std::thread thread_;
};

// A TCP connection to the server on 127.0.0.1 from the loopback address from
// (127.0.0.2 stands for another host).
inline beast::error_code connectFrom(tcp::socket& s, uint16_t port, const std::string& from) {
  beast::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec && !from.empty()) s.bind(tcp::endpoint(net::ip::make_address(from), 0), ec);
  if (!ec) s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  return ec;
}

// A blocking WebSocket client; every read gives up after the time-out.
class WsClient {
 public:
  WsClient(uint16_t port, const std::string& path, const std::string& from = "") : ws_(ioc_) {
    beast::error_code ec = connectFrom(ws_.next_layer(), port, from);
    if (!ec) ws_.handshake("127.0.0.1", path, ec);
    if (ec) {
      ADD_FAILURE() << "WebSocket " << path << ": " << ec.message();
      return;
    }
    ok_ = true;
    ws_.control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
      if (kind == beast::websocket::frame_type::ping) ++pings;
    });
  }
  bool ok() const { return ok_; }

  void sendText(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(text), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  void send(const proto::Msg& m) { sendText(proto::encode(m)); }
  // Sends without expecting success: false once the server closed the connection.
  bool trySend(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(text), ec);
    return !ec;
  }

  // The next text frame, or nothing when the connection ended or timed out
  // (lastError tells which).
  // A read that times out leaves the connection unusable.
  std::optional<std::string> recvText() {
    beast::flat_buffer buf;
    bool done = false;
    ws_.async_read(buf, [&](beast::error_code ec, size_t) {
      lastError = ec;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(timeout_);
    if (!done) {
      beast::error_code ec;
      ws_.next_layer().cancel(ec);
      ioc_.restart();
      ioc_.run();
      lastError = net::error::timed_out;
    }
    if (lastError) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
  // The next message, which must arrive.
  proto::Msg recv() {
    auto text = recvText();
    if (!text) {
      ADD_FAILURE() << "no message: " << lastError.message();
      return {};
    }
    auto m = proto::decode(*text);
    if (!m.ok()) ADD_FAILURE() << m.error().text() << " in " << *text;
    return m.ok() ? *m : proto::Msg{};
  }
  // The next message whose type is type, skipping others.
  proto::Msg recvType(const std::string& type) {
    for (int i = 0; i < 10; ++i) {
      proto::Msg m = recv();
      if (m.Type == type || m.Type.empty()) return m;
    }
    return {};
  }
  void setTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  void close() {
    beast::error_code ec;
    ws_.close(beast::websocket::close_code::normal, ec);
  }
  void drop() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }
  // Ends the connection from another thread than the one reading it: the
  // reader sees the end.
  void shutdown() { ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR); }

  int pings = 0;
  beast::error_code lastError;

 private:
  net::io_context ioc_;
  beast::websocket::stream<tcp::socket> ws_;
  bool ok_ = false;
  std::chrono::milliseconds timeout_{3000};
};

struct HttpReply {
  int status = 0;
  std::string contentType, body;
};

// One HTTP request written as given, byte for byte.
inline HttpReply rawHttp(uint16_t port, const std::string& request, const std::string& from = "") {
  net::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec = connectFrom(s, port, from);
  if (ec) return {};
  setRecvTimeout(s.native_handle(), std::chrono::milliseconds(3000));
  net::write(s, net::buffer(request), ec);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(s, buf, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.result_int()), std::string(res[beast::http::field::content_type]),
          res.body()};
}

inline HttpReply httpRequest(uint16_t port, const std::string& method, const std::string& target,
                             const std::string& extraHeaders = "") {
  return rawHttp(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
                           "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

inline proto::Msg msg(const std::string& type) {
  proto::Msg m;
  m.Type = type;
  return m;
}

}  // namespace zevrin::signal::testing
