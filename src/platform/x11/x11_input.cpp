#include "platform/x11/x11_input.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "core/strings.h"
#include "core/utf8.h"
#include "input/keys.h"

namespace zevrin::x11 {

int evdevCode(std::string_view name) {
  static const std::unordered_map<std::string_view, int> table = {
      {"Escape", 1},
      {"Digit1", 2},
      {"Digit2", 3},
      {"Digit3", 4},
      {"Digit4", 5},
      {"Digit5", 6},
      {"Digit6", 7},
      {"Digit7", 8},
      {"Digit8", 9},
      {"Digit9", 10},
      {"Digit0", 11},
      {"Minus", 12},
      {"Equal", 13},
      {"Backspace", 14},
      {"Tab", 15},
      {"KeyQ", 16},
      {"KeyW", 17},
      {"KeyE", 18},
      {"KeyR", 19},
      {"KeyT", 20},
      {"KeyY", 21},
      {"KeyU", 22},
      {"KeyI", 23},
      {"KeyO", 24},
      {"KeyP", 25},
      {"BracketLeft", 26},
      {"BracketRight", 27},
      {"Enter", 28},
      {"ControlLeft", 29},
      {"KeyA", 30},
      {"KeyS", 31},
      {"KeyD", 32},
      {"KeyF", 33},
      {"KeyG", 34},
      {"KeyH", 35},
      {"KeyJ", 36},
      {"KeyK", 37},
      {"KeyL", 38},
      {"Semicolon", 39},
      {"Quote", 40},
      {"Backquote", 41},
      {"ShiftLeft", 42},
      {"Backslash", 43},
      {"KeyZ", 44},
      {"KeyX", 45},
      {"KeyC", 46},
      {"KeyV", 47},
      {"KeyB", 48},
      {"KeyN", 49},
      {"KeyM", 50},
      {"Comma", 51},
      {"Period", 52},
      {"Slash", 53},
      {"ShiftRight", 54},
      {"NumpadMultiply", 55},
      {"AltLeft", 56},
      {"Space", 57},
      {"CapsLock", 58},
      {"F1", 59},
      {"F2", 60},
      {"F3", 61},
      {"F4", 62},
      {"F5", 63},
      {"F6", 64},
      {"F7", 65},
      {"F8", 66},
      {"F9", 67},
      {"F10", 68},
      {"NumLock", 69},
      {"ScrollLock", 70},
      {"Numpad7", 71},
      {"Numpad8", 72},
      {"Numpad9", 73},
      {"NumpadSubtract", 74},
      {"Numpad4", 75},
      {"Numpad5", 76},
      {"Numpad6", 77},
      {"NumpadAdd", 78},
      {"Numpad1", 79},
      {"Numpad2", 80},
      {"Numpad3", 81},
      {"Numpad0", 82},
      {"NumpadDecimal", 83},
      {"IntlBackslash", 86},
      {"F11", 87},
      {"F12", 88},
      {"NumpadEnter", 96},
      {"ControlRight", 97},
      {"NumpadDivide", 98},
      {"PrintScreen", 99},
      {"AltRight", 100},
      {"Home", 102},
      {"ArrowUp", 103},
      {"PageUp", 104},
      {"ArrowLeft", 105},
      {"ArrowRight", 106},
      {"End", 107},
      {"ArrowDown", 108},
      {"PageDown", 109},
      {"Insert", 110},
      {"Delete", 111},
      {"Pause", 119},
      {"MetaLeft", 125},
      {"MetaRight", 126},
      {"ContextMenu", 127},
      {"OSLeft", 125},
      {"OSRight", 126},
  };
  auto it = table.find(name);
  return it == table.end() ? -1 : it->second;
}

// ---- input thread ----

bool InputThread::started() {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

Error InputThread::run(std::function<Error()> fn) {
  auto req = std::make_unique<Request>();
  req->fn = std::move(fn);
  std::future<Error> result = req->result.get_future();
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!started_ && !stopping_) {
      started_ = true;
      thread_ = std::thread([this] { loop(); });
    }
    notFull_.wait(lock, [this] { return stopping_ || queue_.size() < kQueueSize; });
    if (stopping_) return Error::make("ulazna nit je zaustavljena");
    queue_.push_back(std::move(req));
  }
  notEmpty_.notify_one();
  return result.get();
}

void InputThread::loop() {
  for (;;) {
    std::unique_ptr<Request> req;
    {
      std::unique_lock<std::mutex> lock(mu_);
      notEmpty_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      req = std::move(queue_.front());
      queue_.pop_front();
    }
    notFull_.notify_one();
    desk_.sync(nullptr);
    req->result.set_value(req->fn());
  }
}

void InputThread::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  if (thread_.joinable()) thread_.join();
  desk_.release();
}

// ---- XTest ----

namespace {

// The keysym that types one character: the function keys for the controls
// that have one, Latin-1 keysyms where they exist, Unicode keysyms otherwise.
unsigned long keysymFor(char32_t cp) {
  switch (cp) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0D:
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
  }
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000UL + cp;
}

constexpr size_t kMaxTextCodePoints = 10000;
constexpr size_t kTextBatch = 200;
constexpr size_t kMaxSpare = 64;

}  // namespace

Error Injector::prepare() {
  if (ready_ && !conn_.broken()) return {};
  ready_ = false;
  lent_.clear();
  lru_.clear();
  typedAt_.clear();
  spare_.clear();
  if (auto e = conn_.open(name_); !e.ok()) return e;
  ::Display* dpy = conn_.get();
  int ev, err, major, minor;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    conn_.close();
    return Error::make("X poslužitelj nema proširenje XTEST");
  }
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(dpy, &minCode, &maxCode);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(dpy, KeyCode(minCode), maxCode - minCode + 1, &per);
  if (map) {
    // From the top: the highest codes are the least likely to be real keys.
    for (int code = maxCode; code >= minCode && spare_.size() < kMaxSpare; --code) {
      const KeySym* syms = map + size_t(code - minCode) * size_t(per);
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; }))
        spare_.push_back(code);
    }
    XFree(map);
  }
  symsPerCode_ = std::max(per, 1);
  ready_ = true;
  return {};
}

Result<XConn*> Injector::conn() {
  if (auto e = prepare(); !e.ok()) return e;
  return &conn_;
}

Error Injector::send(const std::vector<Fake>& events, const char* what) {
  if (events.empty()) return {};
  ::Display* dpy = conn_.get();
  std::vector<unsigned long> serials;
  serials.reserve(events.size());
  ErrorTrap trap(conn_);
  for (const Fake& f : events) {
    serials.push_back(NextRequest(dpy));
    switch (f.kind) {
      case Fake::Motion:
        XTestFakeMotionEvent(dpy, DefaultScreen(dpy), f.a, f.b, CurrentTime);
        break;
      case Fake::Button:
        XTestFakeButtonEvent(dpy, unsigned(f.a), f.down, CurrentTime);
        break;
      case Fake::Key:
        XTestFakeKeyEvent(dpy, unsigned(f.a), f.down, CurrentTime);
        break;
    }
  }
  int code = trap.finish();
  if (!code) return {};
  size_t inserted = 0;
  while (inserted < serials.size() && serials[inserted] < trap.serial()) ++inserted;
  return Error::make(sprintf("XTest (%s): %d/%d: %s", what, int(inserted), int(events.size()),
                             errorText(dpy, code).c_str()));
}

Error Injector::mouseMove(const Display& d, int64_t x, int64_t y) {
  if (auto e = prepare(); !e.ok()) return e;
  // Root coordinates travel as 16-bit numbers.
  int px = int(std::clamp<int64_t>(d.X + x, 0, 32767));
  int py = int(std::clamp<int64_t>(d.Y + y, 0, 32767));
  return send({{Fake::Motion, px, py, false}}, "miš");
}

Error Injector::mouseButton(int64_t b, bool down) {
  if (b < 0 || b > 2) return {};
  if (auto e = prepare(); !e.ok()) return e;
  static const int xButton[3] = {1, 2, 3};  // left, middle, right
  return send({{Fake::Button, xButton[b], 0, down}}, "miš");
}

Error Injector::wheel(int64_t dx, int64_t dy) {
  if (dx == 0 && dy == 0) return {};
  if (auto e = prepare(); !e.ok()) return e;
  std::vector<Fake> ev;
  auto notches = [&ev](int64_t& acc, int64_t amount, int forward, int back) {
    acc += amount;
    int64_t n = acc / 120;
    acc -= n * 120;
    int button = n > 0 ? forward : back;
    for (int64_t i = 0; i < (n > 0 ? n : -n); ++i) {
      ev.push_back({Fake::Button, button, 0, true});
      ev.push_back({Fake::Button, button, 0, false});
    }
  };
  notches(wheelY_, dy, 4, 5);  // forward: up
  notches(wheelX_, dx, 7, 6);  // positive: right
  return send(ev, "miš");
}

Error Injector::key(const std::string& name, bool down) {
  int code = evdevCode(name);
  if (code < 0) return errUnknownKey();
  if (auto e = prepare(); !e.ok()) return e;
  return send({{Fake::Key, code + 8, 0, down}}, "tipkovnica");
}

Result<Injector::Lent> Injector::keycodeFor(unsigned long keysym) {
  for (auto& [code, sym] : lent_) {
    if (sym != keysym) continue;
    lru_.erase(std::find(lru_.begin(), lru_.end(), code));
    lru_.push_back(code);
    return Lent{code, false};
  }
  int code = -1;
  if (lent_.size() < spare_.size()) {
    code = spare_[lent_.size()];
  } else if (!lru_.empty()) {
    code = lru_.front();
    lru_.erase(lru_.begin());
  } else {
    return Error::make("nema slobodnog koda tipke za unos teksta");
  }
  lent_[code] = keysym;
  lru_.push_back(code);
  return Lent{code, true};
}

Error Injector::remap(int code, unsigned long keysym) {
  std::vector<KeySym> syms(size_t(symsPerCode_), static_cast<KeySym>(keysym));
  ErrorTrap trap(conn_);
  XChangeKeyboardMapping(conn_.get(), code, symsPerCode_, syms.data(), 1);
  if (int err = trap.finish()) {
    // Its old keysym may be gone too: the code types nothing until reused,
    // and it is the next to be.
    lent_[code] = NoSymbol;
    lru_.erase(std::find(lru_.begin(), lru_.end(), code));
    lru_.insert(lru_.begin(), code);
    return Error::make("XChangeKeyboardMapping: " + errorText(conn_.get(), err));
  }
  return {};
}

Error Injector::text(const std::string& s) {
  std::u32string cps = utf8::toU32(s);
  if (cps.size() > kMaxTextCodePoints) cps.resize(kMaxTextCodePoints);
  std::u32string typed;
  typed.reserve(cps.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') continue;
    typed.push_back(cps[i] == U'\n' ? U'\r' : cps[i]);
  }
  if (typed.empty()) return {};
  if (auto e = prepare(); !e.ok()) return e;
  for (size_t start = 0; start < typed.size(); start += kTextBatch) {
    size_t end = std::min(typed.size(), start + kTextBatch);
    const int total = int(2 * (end - start));
    int sent = 0;  // events of this batch already sent
    std::vector<Fake> ev;
    ev.reserve(2 * (end - start));
    auto flush = [&]() -> Error {
      if (auto e = send(ev, "tipkovnica"); !e.ok()) return e;
      const auto now = std::chrono::steady_clock::now();
      for (const Fake& f : ev) typedAt_[f.a] = now;
      sent += int(ev.size());
      ev.clear();
      return {};
    };
    for (size_t i = start; i < end; ++i) {
      const unsigned long sym = keysymFor(typed[i]);
      auto got = keycodeFor(sym);
      Error err = got.ok() ? Error() : got.error();
      if (got.ok() && got->remap) {
        // A code changes meaning only after the keys it typed have reached
        // the server and the programs reading them have had time to
        // translate them with the old one.
        const int code = got->code;
        if (std::any_of(ev.begin(), ev.end(), [code](const Fake& f) { return f.a == code; }))
          if (auto e = flush(); !e.ok()) return e;
        if (auto it = typedAt_.find(code); it != typedAt_.end()) {
          const auto ready = it->second + kRemapDelay;
          if (std::chrono::steady_clock::now() < ready) std::this_thread::sleep_until(ready);
        }
        err = remap(code, sym);
      }
      if (!err.ok()) {
        // Type what is mapped so far, then report the batch as failed.
        if (auto e = flush(); !e.ok()) return e;
        return Error::make(
            sprintf("XTest (tipkovnica): %d/%d: %s", sent, total, err.text().c_str()));
      }
      ev.push_back({Fake::Key, got->code, 0, true});
      ev.push_back({Fake::Key, got->code, 0, false});
    }
    if (auto e = flush(); !e.ok()) return e;
  }
  return {};
}

void Injector::close() {
  if (conn_.isOpen() && !conn_.broken() && !lent_.empty()) {
    std::vector<KeySym> none(size_t(symsPerCode_), NoSymbol);
    for (const auto& [code, sym] : lent_)
      XChangeKeyboardMapping(conn_.get(), code, symsPerCode_, none.data(), 1);
    XSync(conn_.get(), False);
  }
  lent_.clear();
  lru_.clear();
  typedAt_.clear();
  spare_.clear();
  ready_ = false;
  conn_.close();
}

}  // namespace zevrin::x11
