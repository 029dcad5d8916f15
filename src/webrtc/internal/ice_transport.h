// ICE over libnice: the controlled, full-mode side of one stream with one
// component (RFC 5245 compatibility). One glib main-loop thread per transport
// runs the agent; it is stopped and joined by close().
#pragma once

#ifndef ZEVRIN_WEBRTC_INTERNAL
#error "webrtc/internal/ is for the WebRTC stack, its tests and benchmarks only"
#endif

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "webrtc/internal/datagram_transport.h"
#include "webrtc/peer_connection.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace zevrin::webrtc {

// One ICE server URL taken apart: stun:host[:port], turn:host[:port][?transport=udp|tcp],
// turns:host[:port][?transport=tcp].
struct IceUrl {
  enum Kind { Stun, Turn, Turns } kind = Stun;
  std::string host;
  uint16_t port = 3478;
  bool tcp = false;
};
Result<IceUrl> parseIceUrl(const std::string& url);

// Its callbacks run on the transport's glib thread, never with the agent's lock held.
class IceTransport final : public DatagramTransport {
 public:
  static Result<std::unique_ptr<IceTransport>> create(const Config& cfg);
  ~IceTransport() override;
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  // Before start().
  void setCallbacks(Callbacks cb) override { cb_ = std::move(cb); }

  std::string localUfrag() const { return ufrag_; }
  std::string localPwd() const { return pwd_; }

  // Sets the remote credentials, starts gathering and adds the remote
  // candidates ("a=candidate:..." lines).
  Error start(const std::string& ufrag, const std::string& pwd,
              const std::vector<std::string>& candidates);

  // "a=candidate:..." lines of every local candidate gathered so far.
  std::vector<std::string> localCandidates();
  bool gatheringDone() const;
  bool waitGatheringComplete(std::chrono::milliseconds timeout);

  // Sends one datagram on the selected pair; false when it could not.
  bool send(std::string_view data) override;
  std::optional<CandidatePair> selectedPair();
  IceState state() const;

  // Stops the agent and joins the glib thread; idempotent. No callback runs
  // after it returns.
  void close() override;

 private:
  IceTransport() = default;
  Error init(const Config& cfg);
  void run();

  static void onRecv(NiceAgent*, unsigned stream, unsigned comp, unsigned len, char* buf,
                     void* self);
  static void onComponentState(NiceAgent*, unsigned stream, unsigned comp, unsigned state,
                               void* self);
  static void onGathering(NiceAgent*, unsigned stream, void* self);

  Callbacks cb_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::string ufrag_, pwd_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gathered_ = false;
  bool closed_ = false;
  bool everConnected_ = false;
  bool detached_ = false;
  IceState state_ = IceState::New;
  // Datagrams sent before a pair was selected, sent once one is.
  std::vector<std::string> pendingOut_;
};

}  // namespace zevrin::webrtc
