#include "core/thread.h"

#include <condition_variable>
#include <optional>

#include "core/blocking_queue.h"

namespace zevrin {

namespace {

// Joins the threads handed to it, on a thread of its own, in the order they
// came. Joined itself (after what it holds) at process exit.
class Reaper {
 public:
  Reaper() : thread_([this] { run(); }) {}
  ~Reaper() {
    handed_.close();
    thread_.join();
  }

  void adopt(std::jthread t) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++unjoined_;
    }
    handed_.push(std::move(t));
  }

  void waitIdle() {
    std::unique_lock<std::mutex> lk(mu_);
    idle_.wait(lk, [&] { return unjoined_ == 0; });
  }

 private:
  void run() {
    while (std::optional<std::jthread> t = handed_.pop()) {
      t->join();
      t.reset();
      {
        std::lock_guard<std::mutex> lk(mu_);
        --unjoined_;
      }
      idle_.notify_all();
    }
  }

  BlockingQueue<std::jthread> handed_;
  std::mutex mu_;  // guards unjoined_
  std::condition_variable idle_;
  size_t unjoined_ = 0;
  Thread thread_;  // last: it ends before the members above go
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

void Thread::start(std::function<void(std::stop_token)> body) {
  State* st = st_.get();
  std::lock_guard<std::mutex> lk(st->mu);
  st->thread = std::jthread([st, body = std::move(body)](std::stop_token stop) {
    // Before the body: the owner cannot be gone yet, and isCurrent() holds
    // from the body's first line.
    st->id.store(std::this_thread::get_id());
    body(std::move(stop));
  });
  st->stop = st->thread.get_stop_source();
  st->id.store(st->thread.get_id());
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    stop();
    st_ = std::move(other.st_);
  }
  return *this;
}

Thread::~Thread() {
  stop();
}

void Thread::requestStop() {
  if (st_) st_->stop.request_stop();
}

void Thread::join() {
  if (!st_) return;
  if (isCurrent()) {
    // The owner goes away on this very thread. Another caller that joins
    // at the same time holds the lock: it will see the end of the body.
    std::unique_lock<std::mutex> lk(st_->mu, std::try_to_lock);
    if (lk && st_->thread.joinable()) reaper().adopt(std::move(st_->thread));
    return;
  }
  std::lock_guard<std::mutex> lk(st_->mu);
  if (st_->thread.joinable()) st_->thread.join();
}

bool Thread::joinable() const {
  if (!st_) return false;
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->thread.joinable();
}

bool Thread::isCurrent() const {
  return st_ && st_->id.load() == std::this_thread::get_id();
}

void waitForReaper() {
  reaper().waitIdle();
}

}  // namespace zevrin
