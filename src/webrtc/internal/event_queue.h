// One serialized queue of events per peer connection: a thread of its own
// runs posted closures in order. Closures never run while the caller holds
// the stack's locks, since post() only enqueues.
#pragma once

#ifndef ZEVRIN_WEBRTC_INTERNAL
#error "webrtc/internal/ is for the WebRTC stack, its tests and benchmarks only"
#endif

#include <functional>
#include <memory>

#include "core/blocking_queue.h"
#include "core/thread.h"

namespace zevrin::webrtc {

class EventQueue {
 public:
  EventQueue()
      : queue_(std::make_shared<Queue>()), thread_([q = queue_] {
          while (auto fn = q->pop()) {
            (*fn)();
          }  // each closure's captures die here, outside the queue's lock
        }) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  ~EventQueue() { stop(); }

  // Queues fn; dropped once the queue is stopped.
  void post(std::function<void()> fn) { queue_->push(std::move(fn)); }

  // Runs what is queued, then ends the thread. Called from a closure of this
  // queue (its owner went away inside an event), the thread goes on with
  // what is queued and then ends on its own (handed to the reaper); the
  // queue's items outlive this object.
  void stop() {
    queue_->close();
    thread_.join();
  }

 private:
  using Queue = BlockingQueue<std::function<void()>>;
  std::shared_ptr<Queue> queue_;
  Thread thread_;
};

}  // namespace zevrin::webrtc
