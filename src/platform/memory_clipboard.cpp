/*
 * Hands clipboard events to the thread in run() through a queue and a flag guarded by one mutex.
 * copy() queues a change and wake() sets the flag; run() delivers them with the mutex released.
 * put() queues nothing, so the process's own writes are not reported back.
 */
#include "platform/memory_clipboard.h"

namespace zevrin {

MemoryClipboard::MemoryClipboard(std::function<void(const std::string&)> onPut)
    : onPut_(std::move(onPut)) {}

Error MemoryClipboard::open() {
  std::lock_guard<std::mutex> lk(mu_);
  Error e = openErr_;
  openErr_ = Error();
  return e;
}

void MemoryClipboard::run(ClipboardEvents& events) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // Closing ends the wait even while held, and copies still queued then go unreported.
    cv_.wait(lk, [&] { return closed_ || (!held_ && (wakeDue_ || !changes_.empty())); });
    if (closed_) return;
    if (!changes_.empty()) {
      std::string text = std::move(changes_.front());
      changes_.pop_front();
      // Released so that the callback can call put() or wake(), which lock the same mutex.
      lk.unlock();
      events.clipChanged(std::move(text));
      lk.lock();
      continue;
    }
    // Cleared before the callback, so a wake() arriving during clipWake() causes another round.
    wakeDue_ = false;
    lk.unlock();
    events.clipWake();
    lk.lock();
  }
}

Error MemoryClipboard::put(const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    text_ = text;
    ++puts_;
  }
  if (onPut_) onPut_(text);
  return {};
}

Error MemoryClipboard::wake() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return Error::make("međuspremnik je zatvoren");
  ++wakes_;
  wakeDue_ = true;
  cv_.notify_all();
  return {};
}

void MemoryClipboard::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

void MemoryClipboard::copy(std::string text) {
  std::lock_guard<std::mutex> lk(mu_);
  text_ = text;
  changes_.push_back(std::move(text));
  cv_.notify_all();
}

std::string MemoryClipboard::text() const {
  std::lock_guard<std::mutex> lk(mu_);
  return text_;
}

void MemoryClipboard::hold(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  held_ = on;
  cv_.notify_all();
}

void MemoryClipboard::failOpen(Error e) {
  std::lock_guard<std::mutex> lk(mu_);
  openErr_ = std::move(e);
}

size_t MemoryClipboard::puts() const {
  std::lock_guard<std::mutex> lk(mu_);
  return puts_;
}

size_t MemoryClipboard::wakes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return wakes_;
}

}  // namespace zevrin
