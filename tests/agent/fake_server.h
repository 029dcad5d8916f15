// A scriptable in-memory server connection for the agent's unit tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "agent/server_link.h"
#include "core/log.h"
#include "proto/msg.h"
#include "support/log_capture.h"

namespace zevrin::testing {

class FakeLink : public ServerLink {
 public:
  Result<std::string> read() override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_ || ended_ || !in_.empty(); });
    if (in_.empty()) return Error::make(endText_);
    std::string f = std::move(in_.front());
    in_.pop_front();
    return f;
  }
  Error writeText(std::string_view text, std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Error::make("zatvoreno");
    out_.emplace_back(text);
    cv_.notify_all();
    return {};
  }
  void close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void push(const std::string& frame) {
    std::lock_guard<std::mutex> lk(mu_);
    in_.push_back(frame);
    cv_.notify_all();
  }
  void push(const proto::Msg& m) { push(proto::encode(m)); }
  // Ends the connection after what is queued has been read.
  void hangUp(std::string text = "EOF") {
    std::lock_guard<std::mutex> lk(mu_);
    endText_ = std::move(text);
    ended_ = true;
    cv_.notify_all();
  }
  std::vector<proto::Msg> sent() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<proto::Msg> v;
    for (auto& f : out_) v.push_back(*proto::decode(f));
    return v;
  }
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
  }
  // Waits until n messages were sent.
  bool waitSent(size_t n, std::chrono::milliseconds d = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [&] { return out_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  std::vector<std::string> out_;
  bool closed_ = false;  // by the agent: writes fail too
  bool ended_ = false;   // by the server, after the queued frames
  std::string endText_ = "EOF";
};

using testsupport::LogCapture;

}  // namespace zevrin::testing
