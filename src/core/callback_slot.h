// A place for one callback that other threads call: it may be set, replaced
// and cleared at any time, from any thread, also from inside the callback
// itself. A call takes a reference to the callback under the slot's lock and
// runs it outside it, so a callback never runs with the lock held; a call
// under way when the callback is replaced or cleared finishes with the one it
// took. A replaced callback (and what it holds) is destroyed outside the lock
// once no call runs it any more.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace zevrin {

template <class Signature>
class CallbackSlot;

template <class... Args>
class CallbackSlot<void(Args...)> {
 public:
  using Fn = std::function<void(Args...)>;
  // The callback as it was when taken, callable after the slot has changed
  // or is gone; empty when none was set.
  using Ref = std::shared_ptr<const Fn>;

  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;

  // Sets or replaces the callback; an empty fn clears it.
  void set(Fn fn) {
    Ref next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    std::lock_guard<std::mutex> lk(mu_);
    fn_.swap(next);
  }  // the old one goes here, after the lock

  void clear() { set(nullptr); }

  // The current callback, to be called later outside any lock.
  Ref get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return fn_;
  }

  // Calls the callback, if one is set; true when one was.
  bool operator()(Args... args) const {
    Ref fn = get();
    if (!fn) return false;
    (*fn)(std::forward<Args>(args)...);
    return true;
  }

 private:
  mutable std::mutex mu_;
  Ref fn_;
};

}  // namespace zevrin
