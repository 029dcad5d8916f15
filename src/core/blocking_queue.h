// A queue that threads hand items over through: pushers add at the back,
// poppers wait for the front. Bounded (pushers wait for room) or not.
// close() ends it: pushes fail from then on, and poppers take what is left,
// then get nothing; every waiter wakes. Items are moved in and out under the
// lock and destroyed outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace zevrin {

template <class T>
class BlockingQueue {
 public:
  // capacity 0: no bound.
  explicit BlockingQueue(size_t capacity = 0) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Adds v at the back; in a bounded queue, waits for room first. False once
  // the queue is closed (v is dropped).
  bool push(T v) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      notFull_.wait(lk, [&] { return closed_ || !fullLocked(); });
      if (closed_) return false;
      items_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Like push, but false at once when the queue is full.
  bool tryPush(T v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || fullLocked()) return false;
      items_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    return true;
  }

  // The front item, once there is one; nothing once the queue is closed and
  // empty.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return takeLocked(lk);
  }

  // Like pop, but nothing also when no item came by deadline.
  std::optional<T> popUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    notEmpty_.wait_until(lk, deadline, [&] { return closed_ || !items_.empty(); });
    return takeLocked(lk);
  }

  // Every item there, once there is at least one; none once the queue is
  // closed and empty (at once, then, for what is left after close()).
  std::deque<T> popAll() {
    std::deque<T> all;
    popAll(all);
    return all;
  }

  // The same into `into`, which is emptied first: a consumer that passes the
  // same deque each time lends the queue its storage back.
  void popAll(std::deque<T>& into) {
    into.clear();
    {
      std::unique_lock<std::mutex> lk(mu_);
      notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
      into.swap(items_);
    }
    notFull_.notify_all();
  }

  // Refuses further pushes and wakes every waiter; what is queued stays for
  // the poppers. Idempotent.
  void close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }

 private:
  bool fullLocked() const { return capacity_ != 0 && items_.size() >= capacity_; }

  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lk.unlock();
    notFull_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace zevrin
