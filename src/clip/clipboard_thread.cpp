/*
 * Runs a Clipboard on one thread and passes texts both ways. The first watch() or write() starts
 * the thread, which opens the clipboard, reports the result and stays in run(). For a write,
 * write() leaves the text and a ResultSlot in shared_, wakes the clipboard and waits until
 * clipWake() has put the text and filled the slot. For a copied text, clipChanged() queues it with
 * the subscribers, and handOver() tasks call them outside the locks.
 */
#include "clip/clipboard_thread.h"

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <vector>

#include "core/files.h"
#include "core/utf8.h"

namespace zevrin {

class clipboardThread::ResultSlot {
 public:
  void send(Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    // The first value stands; a later one is dropped.
    if (value_) return;
    value_ = std::move(e);
    cv_.notify_all();
  }
  std::optional<Error> waitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, d, [&] { return value_.has_value(); });
    // Still empty when the time ran out, which write() turns into errClipNoAnswer().
    return value_;
  }
  Error wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> value_;
};

const Error& errClipReplaced() {
  static const Error e = Error::make("zamijenjeno novijim tekstom");
  return e;
}

const Error& errClipNoAnswer() {
  static const Error e = Error::make("međuspremnik ne odgovara");
  return e;
}

const Error& errNoClipboard() {
  static const Error e = Error::make("nema međuspremnika");
  return e;
}

namespace {

// The size of text as a UTF-16 block with its terminating zero; broken
// sequences count as the one replacement character each becomes.
size_t utf16Block(std::string_view text) {
  size_t units = 1;
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = utf8::decode(text, i);
    // Characters above U+FFFF take a surrogate pair: "a" and one such character give 1 + 1 + 2 = 4
    // units, 8 bytes.
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  // 2097151 ASCII characters come to exactly kMaxClipBlock and are still accepted.
  return units * 2;
}

}  // namespace

bool validUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = utf8::decode(text, i);
    if (cp < 0) return false;
    i += n;
  }
  return true;
}

clipboardThread::clipboardThread(std::shared_ptr<Clipboard> clip) : configured_(std::move(clip)) {}

clipboardThread::~clipboardThread() {
  // The order matters: close() ends run() so that the join returns, and only then can no further
  // clipChanged() add calls to the group. clip_ is null when no start succeeded.
  if (clip_) clip_->close();
  thread_.join();
  calls_.joinAll();
}

void clipboardThread::use(std::shared_ptr<Clipboard> clip) {
  std::lock_guard<std::mutex> lk(useMu_);
  configured_ = std::move(clip);
}

Error clipboardThread::start() {
  // Callers arriving during the start wait here until it is done, so err_ can be read afterwards
  // without a lock.
  std::call_once(once_, [this] {
    std::shared_ptr<Clipboard> clip;
    {
      std::lock_guard<std::mutex> lk(useMu_);
      clip = configured_;
    }
    if (!clip) {
      err_ = errNoClipboard();
      return;
    }
    // Set before the thread exists, because loop() uses it at once.
    clip_ = clip;
    auto started = std::make_shared<ResultSlot>();
    thread_ = Thread([this, started] { loop(started); });
    err_ = started->wait();
    if (!err_.ok()) {
      // loop() returns after a failed open(), so this join is short, and clip_ is not reset under
      // a running thread.
      thread_.join();
      clip_.reset();
    }
  });
  return err_;
}

void clipboardThread::loop(const std::shared_ptr<ResultSlot>& started) {
  if (Error e = clip_->open(); !e.ok()) {
    started->send(e);
    return;
  }
  // Sent before run(), which lasts until the clipboard is closed; start() would otherwise wait
  // that long.
  started->send(Error());
  clip_->run(*this);
}

void clipboardThread::clipChanged(std::string text) {
  // Too large a block is not read; the text ends at its first zero, and
  // broken sequences become U+FFFD.
  if (utf16Block(text) > kMaxClipBlock) return;
  if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  if (text.empty()) return;
  if (!validUtf8(text)) text = utf8::sanitize(text);
  std::vector<std::shared_ptr<Sub>> subs;
  {
    std::lock_guard<std::mutex> lk(shared_->mu);
    // Copied so that shared_->mu is free during the hand-over; a subscriber that stops meanwhile
    // is skipped by its stopped flag.
    for (auto& [id, sub] : shared_->subs) subs.push_back(sub);
  }
  auto shared = std::make_shared<const std::string>(std::move(text));
  for (auto& sub : subs) {
    {
      std::lock_guard<std::mutex> lk(sub->mu);
      if (sub->stopped) continue;
      sub->queue.push_back(shared);
      // The running task will take this text too, as it clears busy only under this lock with the
      // queue empty or the subscriber stopped.
      if (sub->busy) continue;
      sub->busy = true;
    }
    calls_.spawn([sub] { handOver(sub); });
  }
}

void clipboardThread::handOver(const std::shared_ptr<Sub>& sub) {
  for (;;) {
    std::shared_ptr<const std::string> text;
    {
      std::lock_guard<std::mutex> lk(sub->mu);
      if (sub->queue.empty() || sub->stopped) {
        sub->busy = false;
        return;
      }
      text = std::move(sub->queue.front());
      sub->queue.pop_front();
    }
    // Runs without the lock, so new texts can queue meanwhile; a stop does not wait for a call
    // under way.
    sub->fn(*text);
  }
}

void clipboardThread::clipWake() {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<ResultSlot> done;
  {
    std::lock_guard<std::mutex> lk(shared_->mu);
    // Text and slot leave together, so a newer write can no longer replace a text that is already
    // being put.
    text = std::move(shared_->pending);
    done = std::move(shared_->done);
    shared_->pending = nullptr;
    shared_->done = nullptr;
  }
  // Nothing is pending when an earlier wake already took the newest text.
  if (!text) return;
  Error e = clipPut(*text);
  if (done) done->send(e);
}

Error clipboardThread::clipPut(const std::string& text) {
  // The clipboard's text ends at a zero, so a text with one cannot be put.
  if (text.find('\0') != std::string::npos) return Error::make(sysErrorText(EINVAL));
  return clip_->put(text);
}

Result<clipboardThread::StopFn> clipboardThread::watch(Subscriber fn) {
  if (Error e = start(); !e.ok()) return e;
  auto sub = std::make_shared<Sub>();
  sub->fn = std::move(fn);
  int64_t id;
  {
    std::lock_guard<std::mutex> lk(shared_->mu);
    id = shared_->next++;
    shared_->subs[id] = sub;
  }
  // Weak, so that the stop function may be called after the clipboard thread object is gone.
  std::weak_ptr<Shared> weak = shared_;
  return StopFn([weak, id, sub] {
    {
      // Texts still waiting for it are not handed over any more.
      std::lock_guard<std::mutex> lk(sub->mu);
      sub->stopped = true;
      sub->queue.clear();
    }
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lk(s->mu);
      s->subs.erase(id);
    }
  });
}

Error clipboardThread::write(const std::string& text) {
  if (Error e = start(); !e.ok()) return e;
  auto slot = std::make_shared<ResultSlot>();
  {
    std::lock_guard<std::mutex> lk(shared_->mu);
    // If A and then B are written before the thread wakes, A's caller gets errClipReplaced() and
    // only B is put.
    if (shared_->done) shared_->done->send(errClipReplaced());
    shared_->pending = std::make_shared<const std::string>(text);
    shared_->done = slot;
  }
  if (Error e = clip_->wake(); !e.ok()) return e;
  auto result = slot->waitFor(kClipWriteWait);
  if (!result) return errClipNoAnswer();
  return *result;
}

clipboardThread& processClipboard() {
  // Made without a clipboard: a start before useClipboard() fails with errNoClipboard(), and that
  // result stays.
  static clipboardThread t;
  return t;
}

void useClipboard(std::shared_ptr<Clipboard> clip) {
  processClipboard().use(std::move(clip));
}

Result<clipboardThread::StopFn> clipWatch(clipboardThread::Subscriber fn) {
  return processClipboard().watch(std::move(fn));
}

Error clipWrite(const std::string& text) {
  return processClipboard().write(text);
}

}  // namespace zevrin
