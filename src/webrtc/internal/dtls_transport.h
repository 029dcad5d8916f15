// DTLS 1.2 (OpenSSL) over the datagram transport below it (ICE), which it owns. Records go out
// through a datagram BIO that writes each record flight piece to ICE (path
// MTU fixed at 1200 bytes); datagrams from ICE are demultiplexed per RFC 7983
// (first byte 20-63) and fed in through a memory BIO. The peer's certificate
// must match the offer's fingerprint.
#pragma once

#ifndef ZEVRIN_WEBRTC_INTERNAL
#error "webrtc/internal/ is for the WebRTC stack, its tests and benchmarks only"
#endif

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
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
  // with the transport's lock held.
  struct Callbacks {
    std::function<void(std::string_view data)> onData;  // one application record
    std::function<void(DtlsState, const std::string& why)> onState;
    std::function<void(IceState)> onIceState;
  };

  // client: this side sends the ClientHello (a=setup:active in the answer).
  // remoteAlg/remoteFingerprint: the offer's a=fingerprint.
  static Result<std::unique_ptr<DtlsTransport>> create(std::unique_ptr<DatagramTransport> lower,
                                                       bool client, std::string remoteAlg,
                                                       std::string remoteFingerprint);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Before the ICE transport starts.
  void setCallbacks(Callbacks cb) { cb_ = std::move(cb); }
  DatagramTransport& lower() { return *lower_; }
  bool isClient() const { return client_; }
  DtlsState state() const;

  // Sends one application record; false when not connected or it failed.
  bool send(std::string_view data);

  // Sends close_notify when connected, stops the timer, closes the transport
  // below; idempotent.
  void close();

 private:
  DtlsTransport() = default;
  Error init();
  void onIcePacket(std::string_view p);
  void onIceState(IceState s);
  // With mu_ held: runs the handshake or reads records; fills up/events.
  void pumpLocked(std::vector<std::string>& up, std::vector<std::pair<DtlsState, std::string>>& ev);
  void setStateLocked(DtlsState s, const std::string& why,
                      std::vector<std::pair<DtlsState, std::string>>& ev);
  void armTimerLocked();
  void timerLoop();
  void deliver(std::vector<std::string>& up, std::vector<std::pair<DtlsState, std::string>>& ev);

  static int bioWrite(BIO* b, const char* data, int len);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static int verify(int preverify, void* storeCtx);

  std::unique_ptr<DatagramTransport> lower_;
  bool client_ = true;
  std::string remoteAlg_, remoteFp_;
  Callbacks cb_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  DtlsState state_ = DtlsState::New;
  bool started_ = false;   // the handshake runs (client: after ICE connected)
  bool mismatch_ = false;  // the peer's certificate did not match
  bool closed_ = false;
  bool stopTimer_ = false;
  std::deque<std::string> early_;  // DTLS datagrams that came before started_
  std::chrono::steady_clock::time_point handshakeStart_{};
  std::chrono::steady_clock::time_point retransmitAt_{};
  bool retransmitArmed_ = false;
  std::thread timer_;
};

}  // namespace zevrin::webrtc
