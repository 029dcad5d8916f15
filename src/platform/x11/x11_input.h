// Input for the X desktop: the one input thread of the platform with its
// request queue, and the injection of pointer, wheel, keys and text through
// XTest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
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
  std::thread thread_;
  desktopTracker desk_;  // used by the thread only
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
  Error text(const std::string& s);
  // Gives the borrowed key codes back their empty mapping and closes.
  void close();

 private:
  struct Fake {
    enum Kind { Motion, Button, Key } kind;
    int a = 0, b = 0;
    bool down = false;
  };
  Error send(const std::vector<Fake>& events, const char* what);
  Error prepare();
  // The lent code that types keysym; remap when it must first be given
  // that keysym.
  struct Lent {
    int code;
    bool remap;
  };
  Result<Lent> keycodeFor(unsigned long keysym);
  Error remap(int code, unsigned long keysym);

  std::string name_;
  XConn conn_;
  bool ready_ = false;
  int64_t wheelX_ = 0, wheelY_ = 0;
  // Key codes without symbols, lent out to type characters: keysym per code
  // and the order of last use (front: least recently used).
  int symsPerCode_ = 0;
  std::vector<int> spare_;
  std::map<int, unsigned long> lent_;
  std::vector<int> lru_;
  // When each code last typed a key; it keeps its keysym a while after.
  std::map<int, std::chrono::steady_clock::time_point> typedAt_;
  static constexpr std::chrono::milliseconds kRemapDelay{20};
};

}  // namespace zevrin::x11
