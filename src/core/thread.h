// A thread with an owner. The owner starts it with a body and, when it is
// done with it, asks it to stop and joins it; the destructor does both at the
// latest. No thread of the program is ever detached.
//
// An owner may come to be destroyed on its own thread (the body dropped the
// last reference to it). That thread cannot join itself: join() hands it to
// the process's reaper, a thread that joins it once its body has returned.
// From then on the body must touch nothing of its owner; a body that may end
// up there keeps what it still needs after that point in state it shares
// with its owner (a shared_ptr it holds).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace zevrin {

class Thread {
 public:
  // No thread yet.
  Thread() = default;
  // Starts body on a new thread. A body that takes a std::stop_token sees
  // requestStop() through it; others are stopped by their owner's own means
  // (closing the queue they wait on, ending their event loop).
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Thread>) explicit Thread(F&& body)
      : st_(std::make_unique<State>()) {
    if constexpr (std::is_invocable_v<F, std::stop_token>) {
      start(std::function<void(std::stop_token)>(std::forward<F>(body)));
    } else {
      start([fn = std::function<void()>(std::forward<F>(body))](std::stop_token) { fn(); });
    }
  }
  Thread(Thread&&) noexcept = default;
  // Stops and joins the thread this one held first.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // stop(), then join().
  ~Thread();

  // Asks the body to end (through its stop_token); does not wait.
  void requestStop();
  // Waits until the body has returned. Called on the thread itself, it hands
  // the thread to the reaper and returns at once. Several callers may join
  // at the same time; each returns once the thread is joined. Idempotent.
  void join();
  // requestStop(), then join().
  void stop() {
    requestStop();
    join();
  }

  // Started and not yet joined (or handed to the reaper).
  bool joinable() const;
  // True on the thread itself.
  bool isCurrent() const;

 private:
  struct State {
    std::mutex mu;  // guards thread; held while joining
    std::jthread thread;
    std::stop_source stop;  // the thread's, safe to use without mu
    std::atomic<std::thread::id> id{};
  };
  void start(std::function<void(std::stop_token)> body);
  std::unique_ptr<State> st_;
};

// Waits until every thread handed to the reaper so far has been joined
// (their bodies have returned). For tests and orderly shutdowns.
void waitForReaper();

}  // namespace zevrin
