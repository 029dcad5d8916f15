// DTLS 1.2 (OpenSSL) over the datagram transport below it (ICE), which it owns. Records go out
// through a datagram BIO that writes each record flight piece to ICE (path
// MTU fixed at 1200 bytes); datagrams from ICE are demultiplexed per RFC 7983
// (first byte 20-63) and fed in through a memory BIO. The peer's certificate
// must match the offer's fingerprint.
//
// Threads: datagrams and path states come up on the thread of the transport
// below; the handshake's retransmission and time-out run on this transport's
// own timer thread (core Timers). Both take mu_ for the SSL object and the
// state, and call up only after letting it go, with the callbacks taken
// before the first call: a callback may close or destroy this transport.
#pragma once

#ifndef ZEVRIN_WEBRTC_INTERNAL
#error "webrtc/internal/ is for the WebRTC stack, its tests and benchmarks only"
#endif

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/callback_slot.h"
#include "core/error.h"
#include "core/tasks.h"
#include "webrtc/internal/datagram_transport.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace zevrin::webrtc {

enum class DtlsState { New, Connecting, Connected, Failed, Closed };
const char* dtlsStateName(DtlsState s);

class DtlsTransport {
 public:
  static constexpr int kMtu = 1200;
  static constexpr std::chrono::seconds kHandshakeTimeout{30};

  // Called on the ICE thread (or the DTLS timer thread for time-outs), never
  // with the transport's lock held; a callback may close or destroy the
  // transport.
  struct Callbacks {
    std::function<void(std::string_view data)> onData;  // one application record
    std::function<void(DtlsState, const std::string& why)> onState;
    std::function<void(IceState)> onIceState;
  };

  // client: this side sends the ClientHello (a=setup:active in the answer).
  // remoteAlg/remoteFingerprint: the offer's a=fingerprint. handshakeTimeout:
  // how long the handshake may take once it has begun (tests shorten it).
  static Result<std::unique_ptr<DtlsTransport>> create(
      std::unique_ptr<DatagramTransport> lower, bool client, std::string remoteAlg,
      std::string remoteFingerprint,
      std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Before the ICE transport starts, as a rule; a call under way finishes
  // with the callbacks it began with.
  void setCallbacks(Callbacks cb);
  DatagramTransport& lower() { return *lower_; }
  bool isClient() const { return client_; }
  DtlsState state() const;

  // Sends one application record; false when not connected or it failed.
  bool send(std::string_view data);

  // Sends close_notify when connected, stops the timers, closes the
  // transport below; idempotent.
  void close();

 private:
  // What one call collected under mu_ for the layer above, delivered after
  // mu_ is released.
  struct Upcalls {
    std::vector<std::pair<DtlsState, std::string>> states;
    std::vector<std::string> data;
    bool iceChanged = false;
    IceState ice = IceState::New;
    // Taken before the first call, since that call may destroy the transport.
    CallbackSlot<void(std::string_view)>::Ref onData;
    CallbackSlot<void(DtlsState, const std::string&)>::Ref onState;
    CallbackSlot<void(IceState)>::Ref onIceState;
  };

  DtlsTransport() = default;
  Error init();
  void onIcePacket(std::string_view p);
  void onIceState(IceState s);
  void onRetransmitTimer();
  void onHandshakeTimer();
  // With mu_ held: runs the handshake or reads records.
  void pumpLocked(Upcalls& up);
  void setStateLocked(DtlsState s, const std::string& why, Upcalls& up);
  // With mu_ held: sets the retransmission timer to OpenSSL's next time-out,
  // or cancels it.
  void armTimerLocked();
  // Takes the callbacks; then, without touching the transport, calls them.
  Upcalls upcalls();
  static void deliver(Upcalls& up);

  static int bioWrite(BIO* b, const char* data, int len);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static int verify(int preverify, void* storeCtx);

  std::unique_ptr<DatagramTransport> lower_;
  bool client_ = true;
  std::string remoteAlg_, remoteFp_;
  std::chrono::milliseconds handshakeTimeout_{kHandshakeTimeout};
  CallbackSlot<void(std::string_view)> onData_;
  CallbackSlot<void(DtlsState, const std::string&)> onState_;
  CallbackSlot<void(IceState)> onIceState_;

  mutable std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  DtlsState state_ = DtlsState::New;
  bool started_ = false;   // the handshake runs (client: after ICE connected)
  bool mismatch_ = false;  // the peer's certificate did not match
  bool closed_ = false;
  std::deque<std::string> early_;   // DTLS datagrams that came before started_
  Timers::Id retransmitTimer_ = 0;  // 0: none set
  Timers::Id handshakeTimer_ = 0;

  // Its thread runs onRetransmitTimer and onHandshakeTimer; stopped by close().
  Timers timers_;
};

}  // namespace zevrin::webrtc
