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

// Captures the standard log for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() : ring_(std::make_shared<logRing>()) { logging::setOutput(ring_); }
  ~LogCapture() { logging::setOutput(std::make_shared<FdSink>(2)); }
  std::string text() const { return ring_->bytes(); }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  size_t count(const std::string& part) const {
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(part); p != std::string::npos; p = t.find(part, p + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<logRing> ring_;
};

}  // namespace zevrin::testing
