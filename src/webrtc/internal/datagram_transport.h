// The layer below DTLS: datagrams and the state of the path (ICE in the
// peer connection; an in-memory link in tests).
#pragma once

#ifndef ZEVRIN_WEBRTC_INTERNAL
#error "webrtc/internal/ is for the WebRTC stack, its tests and benchmarks only"
#endif

#include <functional>
#include <string_view>

namespace zevrin::webrtc {

enum class IceState { New, Checking, Connected, Disconnected, Failed, Closed };
const char* iceStateName(IceState s);

class DatagramTransport {
 public:
  // Called on the transport's own thread, never with its locks held.
  struct Callbacks {
    std::function<void(std::string_view packet)> onPacket;
    std::function<void(IceState)> onState;
  };
  virtual ~DatagramTransport() = default;
  // Before the transport starts delivering.
  virtual void setCallbacks(Callbacks cb) = 0;
  // One datagram; false when it could not be sent.
  virtual bool send(std::string_view data) = 0;
  // Stops delivery; no callback runs after it returns. Idempotent.
  virtual void close() = 0;
};

}  // namespace zevrin::webrtc
