// ICE over libnice: the controlled, full-mode side of one stream with one
// component (RFC 5245 compatibility). One glib main-loop thread per transport
// runs the agent; close() ends the agent and joins the thread. The agent and
// its loop are shared by the transport and the thread, so that a transport
// closed (or destroyed) from one of its own callbacks leaves them to the
// thread, which frees them once the agent has closed.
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
#include <vector>

#include "core/callback_slot.h"
#include "core/error.h"
#include "core/thread.h"
#include "webrtc/internal/datagram_transport.h"
#include "webrtc/peer_connection.h"

typedef struct _NiceAgent NiceAgent;

namespace zevrin::webrtc {

struct IceAgentLoop;  // the libnice agent with its glib main context and loop

// One ICE server URL taken apart: stun:host[:port], turn:host[:port][?transport=udp|tcp],
// turns:host[:port][?transport=tcp].
struct IceUrl {
  enum Kind { Stun, Turn, Turns } kind = Stun;
  std::string host;
  uint16_t port = 3478;
  bool tcp = false;
};
Result<IceUrl> parseIceUrl(const std::string& url);

// Its callbacks run on the transport's glib thread, never with the
// transport's lock held; a callback may close or destroy the transport.
class IceTransport final : public DatagramTransport {
 public:
  static Result<std::unique_ptr<IceTransport>> create(const Config& cfg);
  ~IceTransport() override;
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  // Before start(), as a rule; a callback under way finishes as it began.
  void setCallbacks(Callbacks cb) override;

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
  // after it returns. Called from one of the transport's callbacks, it
  // returns at once and the thread ends on its own once the agent is closed.
  void close() override;

 private:
  IceTransport() = default;
  Error init(const Config& cfg);

  static void onRecv(NiceAgent*, unsigned stream, unsigned comp, unsigned len, char* buf,
                     void* self);
  static void onComponentState(NiceAgent*, unsigned stream, unsigned comp, unsigned state,
                               void* self);
  static void onGathering(NiceAgent*, unsigned stream, void* self);

  CallbackSlot<void(std::string_view)> onPacket_;
  CallbackSlot<void(IceState)> onState_;
  std::shared_ptr<IceAgentLoop> glib_;  // shared with thread_
  unsigned stream_ = 0;
  std::string ufrag_, pwd_;
  Thread thread_;  // runs the glib loop

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gathered_ = false;
  bool closed_ = false;
  bool everConnected_ = false;
  IceState state_ = IceState::New;
  // Datagrams sent before a pair was selected, sent once one is.
  std::vector<std::string> pendingOut_;
};

}  // namespace zevrin::webrtc
