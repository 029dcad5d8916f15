// A WebRTC peer connection in the answering role: the remote peer offers and
// opens data channels; this side answers with all its ICE candidates in the SDP.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "webrtc/datachannel.h"

namespace zevrin::webrtc {

struct IceServer {
  std::vector<std::string> urls;  // stun:, turn:, turns: URLs
  std::string username;
  std::string credential;
};

struct Config {
  std::vector<IceServer> iceServers;
  // When not empty, only these local addresses are offered as host candidates.
  std::vector<std::string> hostAddresses;
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
// The browser's names: new, connecting, connected, disconnected, failed, closed.
const char* stateName(PeerState s);

struct CandidatePair {
  std::string localType;   // host, srflx, prflx, relay
  std::string remoteType;
  std::string local;       // address:port
  std::string remote;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) = 0;
  virtual void onStateChange(std::function<void(PeerState)> fn) = 0;

  virtual Error setRemoteDescription(const std::string& offerSdp) = 0;
  virtual Result<std::string> createAnswer() = 0;
  virtual Error setLocalDescription(const std::string& answerSdp) = 0;
  // Waits until ICE gathering is complete; false when the time ran out.
  virtual bool waitGatheringComplete(std::chrono::milliseconds timeout) = 0;
  // The local description with every candidate gathered so far (and
  // a=end-of-candidates once gathering is complete).
  virtual std::string localDescription() = 0;
  virtual PeerState state() const = 0;
  virtual std::optional<CandidatePair> selectedPair() = 0;
  // Closes the connection and its channels; idempotent.
  virtual void close() = 0;
};

Result<std::shared_ptr<PeerConnection>> newPeerConnection(const Config& cfg);

}  // namespace zevrin::webrtc
