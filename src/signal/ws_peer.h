// One WebSocket connection of the server: the opening handshake, a read loop
// that hands each message on, and the queue of outgoing frames (messages and
// the closing frame go out one after another, in order). The stream pings
// the peer itself and drops one that stays silent.
//
// Everything runs on the server's thread. Pending reads and writes keep a
// peer alive; whoever wants to send to it later holds a shared_ptr.
#pragma once

#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "proto/msg.h"
#include "signal/connection_limits.h"
#include "signal/http_types.h"

namespace zevrin::signal {

class WsPeer : public std::enable_shared_from_this<WsPeer> {
 public:
  // Bytes queued for the peer beyond which it is closed: four messages of
  // the largest size (1 MiB) that a peer may send. An honest peer reads
  // long before that; only one that has stopped reading gets there.
  static constexpr size_t kMaxQueued = 4 << 20;

  // The peer gets a ping every pingInterval; one that sent nothing through a
  // whole interval is dropped.
  WsPeer(beast::tcp_stream&& stream, std::chrono::milliseconds pingInterval, ConnectionInfo info);
  virtual ~WsPeer() = default;
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // Answers the upgrade request; onOpen() and the read loop follow a
  // handshake that succeeded.
  void start(Request req);
  // One message as one text frame with a trailing line feed.
  void send(const proto::Msg& m);
  // Closes the connection after the frames queued so far.
  void close();
  // The remote address as host:port ([v6]:port); empty when unknown.
  const std::string& address() const { return info_.address; }
  // The client as limits per address count it (clientKey()).
  const std::string& client() const { return info_.client; }
  // The connection has ended; nothing more goes out.
  bool ended() const { return done_; }

 protected:
  virtual void onOpen() {}
  virtual void onMessage(const std::string& text) = 0;
  // Once, when an open connection ended.
  virtual void onClosed() = 0;
  // What the peer is in the log ("Agent", "Konzola").
  virtual const char* kind() const = 0;

 private:
  struct Out {
    enum Kind { Text, Close } kind;
    std::string body;
  };

  void read();
  void queue(Out o);
  void writeNext();
  void finish();

  beast::websocket::stream<beast::tcp_stream> ws_;
  std::chrono::milliseconds pingInterval_;
  ConnectionInfo info_;  // keeps the connection's slot
  Request req_;
  beast::flat_buffer buf_;
  std::deque<Out> out_;  // the frame being written first
  size_t queued_ = 0;    // bytes in out_
  bool writing_ = false;
  bool closing_ = false;
  bool done_ = false;
};

}  // namespace zevrin::signal
