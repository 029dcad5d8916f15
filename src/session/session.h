// A technician's support session: one WebRTC peer connection with the data
// channels the technician opens ("ctrl", "screen", "file"), its screen
// stream and input state, and a clean-up that runs exactly once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "clip/clipboard_sync.h"
#include "core/clock.h"
#include "files/file_channel.h"
#include "input/input.h"
#include "stream/streamer.h"
#include "webrtc/peer_connection.h"

namespace zevrin {

// A message from the technician on "ctrl".
struct ctrlMsg {
  std::string T;
  int64_t X = 0, Y = 0, B = 0;
  bool D = false;
  int64_t DX = 0, DY = 0;
  std::string C, S;
  int64_t Q = 0, FPS = 0;
  std::optional<int64_t> Display;
  int64_t W = 0, H = 0;
  std::optional<int64_t> MaxW, MaxH;
  std::optional<std::vector<std::string>> Codecs;
};
Result<ctrlMsg> decodeCtrl(std::string_view text);

// Creates peer connections; tests and other stacks can replace it.
using PeerFactory =
    std::function<Result<std::shared_ptr<webrtc::PeerConnection>>(const webrtc::Config&)>;

class Session : public SessionHandle, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Agent> a, std::string sid, std::string technician, std::string method);
  ~Session() override;

  void close(const std::string& reason, bool notify) override;
  bool closed() const override { return closed_; }
  const std::string& technician() const override { return technician_; }
  const std::string& sid() const { return sid_; }

  // One message from the technician on "ctrl". Dropped once the close has
  // begun; a close waits for the message under way, so nothing that the
  // technician sent reaches the platform after the clean-up began.
  void onCtrl(std::string_view bytes);
  // Sends an encoded JSON object on "ctrl" when it is open; dropped otherwise.
  void sendCtrl(const std::string& json);
  void sendDisplays();
  Error setResolution(const ctrlMsg& m);
  void logRoute();

  streamer& stream() { return *streamer_; }
  inputState& input() { return *input_; }

 private:
  friend Result<std::pair<std::shared_ptr<Session>, std::string>> newSession(
      const std::shared_ptr<Agent>&, const std::string&, const pendingSession&, const std::string&,
      const PeerFactory&);
  void handleCtrl(std::string_view bytes);
  // The gate of control messages: false once the close has begun.
  bool beginCtrl();
  void endCtrl();
  // Called by close(): waits until no control message is under way.
  void drainCtrl();
  void onChannel(std::shared_ptr<webrtc::DataChannel> ch);
  void onState(webrtc::PeerState st);
  void sendInfo();

  std::shared_ptr<Agent> a_;
  const std::string sid_, technician_, method_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::unique_ptr<streamer> streamer_;
  std::unique_ptr<inputState> input_;
  const Clock::time_point start_;
  std::mutex ctrlMu_;  // guards ctrl_, channels_ and screenTaken_
  std::shared_ptr<webrtc::DataChannel> ctrl_;
  std::vector<std::shared_ptr<webrtc::DataChannel>> channels_;  // kept open while live
  std::shared_ptr<files::fileChannel> files_;
  ClipboardSync clip_;
  bool screenTaken_ = false;  // the streamer has its channel
  std::atomic<bool> closed_{false};
  std::mutex gateMu_;  // with gateCv_: guards ctrlBusy_; never held through a message
  std::condition_variable gateCv_;
  int ctrlBusy_ = 0;  // control messages under way
};

// Handles an "offer" from the server (on a task of its own).
void onOffer(const std::shared_ptr<Agent>& a, const proto::Msg& m, const PeerFactory& factory);
Result<std::pair<std::shared_ptr<Session>, std::string>> newSession(const std::shared_ptr<Agent>& a,
                                                                    const std::string& sid,
                                                                    const pendingSession& pending,
                                                                    const std::string& offer,
                                                                    const PeerFactory& factory);

// Asks the installed service (of a one-time instance with quick) for
// Ctrl+Alt+Del.
Error sendCtrlAltDel(bool quick);

}  // namespace zevrin
