// Input for the X desktop: the one input thread of the platform with its
// request queue, and the injection of pointer, wheel, keys and text through
// XTest.
#pragma once

#include <X11/XKBlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/thread.h"
#include "platform/platform.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/xconn.h"

namespace zevrin::x11 {

// Linux evdev key code of a key name (the names of KeyboardEvent.code, as in
// the key table, and "Pause"); -1 for any other name. The X key code is the
// evdev code + 8.
int evdevCode(std::string_view name);

// Runs requests one at a time, in arrival order, on one thread of its own,
// started by the first request and joined by stop() or the destructor. At
// most 64 requests wait; further callers wait for room.
class InputThread {
 public:
  static constexpr size_t kQueueSize = 64;
  InputThread() = default;
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;
  ~InputThread() { stop(); }
  // Runs fn on the thread and returns its error.
  Error run(std::function<Error()> fn);
  // Runs what is queued, then ends and joins the thread; later run() calls
  // fail.
  void stop();
  bool started();

 private:
  struct Request {
    std::function<Error()> fn;
    std::promise<Error> result;
  };
  void loop();
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<std::unique_ptr<Request>> queue_;
  bool started_ = false, stopping_ = false;
  Thread thread_;
  desktopTracker desk_;  // used by the thread only
};

// A text on its way to the keyboard: its keysyms (at most 10000 code
// points, line ends normalised to one Return each) and how far typing got.
// It is typed in batches, each one request on the input thread, so that the
// requests of other callers run between them.
class Typing {
 public:
  explicit Typing(const std::string& utf8);
  bool done() const { return next_ == syms_.size(); }
  // When the next batch may start: a key code that it has to give another
  // character typed its last one too recently. Zero: at once.
  std::chrono::steady_clock::time_point notBefore() const { return notBefore_; }

 private:
  friend class Injector;
  std::vector<unsigned long> syms_;
  // Per character: where its keysym comes next, npos for nowhere.
  std::vector<size_t> nextSame_;
  // Per keysym: where it comes next from next_ on.
  std::unordered_map<unsigned long, size_t> upcoming_;
  size_t next_ = 0;
  std::chrono::steady_clock::time_point notBefore_{};
};

// XTest injection on one X connection. Used from the input thread only.
class Injector {
 public:
  explicit Injector(std::string displayName) : name_(std::move(displayName)) {}
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;
  ~Injector() { close(); }

  // The open connection (opened, or opened again after a loss, on demand).
  Result<XConn*> conn();
  Error mouseMove(const Display& d, int64_t x, int64_t y);
  Error mouseButton(int64_t b, bool down);
  // Amounts of 120 per notch; what is left below a notch is kept for the
  // next call.
  Error wheel(int64_t dx, int64_t dy);
  Error key(const std::string& name, bool down);
  // Types the next batch of t: up to 200 characters, as far as key codes
  // allow. A character that a key of the current layout types in the
  // current keyboard state, or with Shift added, goes through that key (and
  // Shift); the others through spare codes given their keysyms, all of a
  // batch in one round trip. A code that typed a character gets another
  // only kRemapDelay later, so that programs read the keys it typed with
  // the keysym they were meant with; when the batch would need one sooner,
  // it types nothing and t says until when to wait.
  Error typeBatch(Typing& t);
  // Gives the borrowed key codes back their empty mapping and closes.
  void close();

  static constexpr std::chrono::milliseconds kRemapDelay{20};

 private:
  struct Fake {
    enum Kind { Motion, Button, Key } kind;
    int a = 0, b = 0;
    bool down = false;
  };
  Error send(const std::vector<Fake>& events, const char* what);
  Error prepare();
  // Drops what is known of the keyboard and the keys lent out (not ready).
  void forgetKeyboard();
  // A key of the layout that types a keysym now (not a spare code, not held
  // down), with Shift held for it or without.
  struct LayoutKey {
    int code;
    bool shift;
  };
  // reload: read the layout again (at the start of each text).
  const std::unordered_map<unsigned long, LayoutKey>& layoutKeys(bool reload);
  // The spare code to give a new keysym at position i of t: not used in
  // this batch, not typed within kRemapDelay, and the one whose keysym is
  // needed again last. -1 when none may change now.
  int pickSpare(const Typing& t, const std::set<int>& used,
                std::chrono::steady_clock::time_point now) const;

  std::string name_;
  XConn conn_;
  bool ready_ = false;
  bool xkb_ = false;             // the server has XKB
  XkbDescPtr layout_ = nullptr;  // its key types and keysyms, read once per text
  // layoutKeys() for the keyboard state (keys down, modifiers, group) in
  // keysState_.
  std::unordered_map<unsigned long, LayoutKey> keysFor_;
  std::string keysState_;
  int shiftCode_ = 0;  // a key that sets Shift, 0 for none
  int64_t wheelX_ = 0, wheelY_ = 0;
  int minCode_ = 0, maxCode_ = 0;
  int symsPerCode_ = 0;
  // Key codes without symbols, lent out to type characters, with the keysym
  // that each has now (NoSymbol when none or unknown after a failed change).
  std::vector<int> spare_;
  std::map<int, unsigned long> lent_;
  std::set<int> changed_;  // codes given a keysym, to be given none again
  // When each code last typed a key; it keeps its keysym a while after.
  std::map<int, std::chrono::steady_clock::time_point> typedAt_;
};

}  // namespace zevrin::x11
