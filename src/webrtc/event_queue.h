// One serialized queue of events per peer connection: a thread of its own
// runs posted closures in order. Closures never run while the caller holds
// the stack's locks, since post() only enqueues.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/tasks.h"

namespace zevrin::webrtc {

class EventQueue {
 public:
  EventQueue() : st_(std::make_shared<State>()) {
    thread_ = std::thread([st = st_] { run(*st); });
  }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  ~EventQueue() { stop(); }

  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      if (st_->stopped) return;
      st_->q.push_back(std::move(fn));
    }
    st_->cv.notify_one();
  }

  // Runs what is queued, then ends the thread. Called from a closure of this
  // queue (its owner went away inside an event), the thread cannot join
  // itself: it is handed to the process's reaper, and its state outlives this
  // object.
  void stop() {
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      st_->stopped = true;
    }
    st_->cv.notify_one();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
      adoptThread(std::move(thread_));
    else
      thread_.join();
  }

  bool onQueueThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    bool stopped = false;
  };

  static void run(State& st) {
    std::unique_lock<std::mutex> lk(st.mu);
    for (;;) {
      st.cv.wait(lk, [&] { return st.stopped || !st.q.empty(); });
      if (st.q.empty()) return;
      auto fn = std::move(st.q.front());
      st.q.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;  // captures die here, outside the lock
      lk.lock();
    }
  }

  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace zevrin::webrtc
