// A data channel driven by the test: what the file channel sends is kept in
// order, the buffered amount grows with every binary message until the test
// drains it (or at once, with autoDrain), and the test delivers messages and
// the close as the WebRTC stack's event queue would, one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/datachannel.h"

namespace zevrin::testing {

class ScriptedChannel : public webrtc::DataChannel {
 public:
  struct Sent {
    bool binary;
    std::string data;
  };

  std::string label() const override { return "file"; }
  webrtc::ChannelState readyState() const override { return state_; }
  void onOpen(std::function<void()>) override {}
  void onMessage(std::function<void(std::string_view, bool)> fn) override { msg_ = std::move(fn); }
  void onClose(std::function<void()> fn) override { close_ = std::move(fn); }
  void onBufferedAmountLow(std::function<void()> fn) override { low_ = std::move(fn); }
  Error sendText(std::string_view t) override { return record(false, t); }
  Error sendBinary(std::string_view b) override {
    if (Error e = record(true, b); !e.ok()) return e;
    if (onBinary) onBinary(b);
    return {};
  }
  uint64_t bufferedAmount() const override { return buffered_; }
  void setBufferedAmountLowThreshold(uint64_t n) override { threshold_ = n; }
  void close() override { state_ = webrtc::ChannelState::Closed; }

  // Called after each binary message is recorded, on the sender's thread.
  std::function<void(std::string_view)> onBinary;
  // Binary messages leave the buffer as soon as they are sent.
  std::atomic<bool> autoDrain{true};
  // Binary messages are kept (else only counted in binaryBytes()).
  std::atomic<bool> keepBinary{true};

  void text(const std::string& s) { msg_(s, false); }
  void binary(const std::string& b) { msg_(b, true); }
  void piece(uint32_t id, const std::string& data) {
    std::string m(4, '\0');
    m[0] = static_cast<char>(id >> 24), m[1] = static_cast<char>(id >> 16);
    m[2] = static_cast<char>(id >> 8), m[3] = static_cast<char>(id);
    binary(m + data);
  }
  void fireClose() {
    state_ = webrtc::ChannelState::Closed;
    if (close_) close_();
  }
  // Takes n bytes out of the buffer, firing the low event when that crosses
  // the threshold, as the stack does.
  void drain(uint64_t n) {
    uint64_t before = buffered_.load();
    n = std::min(n, before);
    buffered_ -= n;
    if (before > threshold_ && before - n <= threshold_ && low_) low_();
  }
  uint64_t threshold() const { return threshold_; }
  uint64_t maxBuffered() const { return maxBuffered_; }
  uint64_t binaryBytes() const { return binaryBytes_; }

  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& s : sent())
      if (!s.binary) out.push_back(s.data);
    return out;
  }
  // Waits (at most 10 s) for a text message that contains part; "" if none came.
  std::string waitText(const std::string& part,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(mu_);
    std::string found;
    cv_.wait_for(lk, limit, [&] {
      for (auto& s : sent_)
        if (!s.binary && s.data.find(part) != std::string::npos) {
          found = s.data;
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits (at most 10 s) until the buffered amount reaches n; false if it did not.
  bool waitBuffered(uint64_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return buffered_ >= n; });
  }

 private:
  Error record(bool binary, std::string_view data) {
    if (state_ != webrtc::ChannelState::Open) return Error::make("kanal je zatvoren");
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (binary) binaryBytes_ += data.size();
      if (!binary || keepBinary) sent_.push_back({binary, std::string(data)});
      if (binary && !autoDrain) {
        buffered_ += data.size();
        maxBuffered_ = std::max(maxBuffered_.load(), buffered_.load());
      }
    }
    cv_.notify_all();
    return {};
  }

  std::atomic<webrtc::ChannelState> state_{webrtc::ChannelState::Open};
  std::atomic<uint64_t> buffered_{0}, threshold_{0}, maxBuffered_{0}, binaryBytes_{0};
  std::function<void(std::string_view, bool)> msg_;
  std::function<void()> close_, low_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

}  // namespace zevrin::testing
