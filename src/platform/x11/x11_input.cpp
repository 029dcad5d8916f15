/*
 * Sends mouse, wheel, key and text input to an X server through XTest, and runs requests one at a
 * time on their own thread. InputThread::run queues a function and blocks until loop has run it;
 * stop lets the queue drain first. The Injector connects on first use: prepare must succeed before
 * events go out through send. Text goes in batches: Typing holds the keysyms and where each comes
 * next, and typeBatch takes keys from the current layout or lends empty keycodes to other
 * characters, which close clears again.
 */
#include "platform/x11/x11_input.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "core/strings.h"
#include "core/utf8.h"
#include "input/keys.h"

namespace zevrin::x11 {

// Maps a physical key name to its evdev code, or -1 for a name not in the table. OSLeft and
// OSRight are second names for the codes of MetaLeft and MetaRight.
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

// Blocks the caller until the input thread has run fn, and returns its result. It must not be
// called from inside such an fn: the thread would wait for itself.
Error InputThread::run(std::function<Error()> fn) {
  auto req = std::make_unique<Request>();
  req->fn = std::move(fn);
  // The future is taken here because the request is moved into the queue below and may be gone
  // once the thread has answered it.
  std::future<Error> result = req->result.get_future();
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The first request starts the thread. Once stopping_ is set none is started any more.
    if (!started_ && !stopping_) {
      started_ = true;
      thread_ = Thread([this] { loop(); });
    }
    // A full queue holds callers back here; stop wakes them too, and they leave with an error
    // without having queued anything.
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
      // The queue is empty here only when stopping, so requests accepted before the stop still run
      // and their callers get an answer.
      if (queue_.empty()) return;
      req = std::move(queue_.front());
      queue_.pop_front();
    }
    // The lock is already released, so others can queue requests while this one runs.
    notFull_.notify_one();
    desk_.sync(nullptr);
    req->result.set_value(req->fn());
  }
}

// The flag is set under the lock so that no waiting thread misses it. The join comes before
// desk_.release(), as loop uses desk_ until it ends.
void InputThread::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  thread_.join();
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
  // Printable ASCII and upper Latin-1 characters equal their keysyms; others get the Unicode
  // offset. U+00E9 stays 0xE9, while U+20AC becomes 0x010020AC.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000UL + cp;
}

constexpr size_t kMaxTextCodePoints = 10000;
constexpr size_t kTextBatch = 200;
constexpr size_t kMaxSpare = 64;

}  // namespace

// Drops what was learnt from one connection, without touching the server's mapping; close resets
// that beforehand. keysState_ may stay, since layoutKeys does not reuse an empty keysFor_.
void Injector::forgetKeyboard() {
  ready_ = false;
  lent_.clear();
  changed_.clear();
  typedAt_.clear();
  spare_.clear();
  if (layout_) XkbFreeKeyboard(layout_, 0, True);
  layout_ = nullptr;
  keysFor_.clear();
}

// Connects and reads the keyboard when there is no usable connection, so input after a broken one
// starts afresh. With a working connection it returns at once.
Error Injector::prepare() {
  if (ready_ && !conn_.broken()) return {};
  forgetKeyboard();
  if (auto e = conn_.open(name_); !e.ok()) return e;
  ::Display* dpy = conn_.get();
  int ev, err, major, minor;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    conn_.close();
    return Error::make("X poslužitelj nema proširenje XTEST");
  }
  int op = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
  // Without XKB, layoutKeys returns an empty map and text is typed through lent keycodes alone.
  xkb_ = XkbQueryExtension(dpy, &op, &ev, &err, &xkbMajor, &xkbMinor);
  XDisplayKeycodes(dpy, &minCode_, &maxCode_);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(dpy, KeyCode(minCode_), maxCode_ - minCode_ + 1, &per);
  if (map) {
    // From the top: the highest codes are the least likely to be real keys.
    for (int code = maxCode_; code >= minCode_ && spare_.size() < kMaxSpare; --code) {
      // The map has per keysyms for each keycode, starting at minCode_. With minCode_ 8 and per 7,
      // code 10 starts at entry 14.
      const KeySym* syms = map + size_t(code - minCode_) * size_t(per);
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; }))
        spare_.push_back(code);
    }
    XFree(map);
  }
  // NoSymbol marks a code that is free to lend but holds no character yet.
  for (int code : spare_) lent_[code] = NoSymbol;
  symsPerCode_ = std::max(per, 1);
  shiftCode_ = 0;
  if (XModifierKeymap* mods = XGetModifierMapping(dpy)) {
    // Takes the first keycode bound to Shift. If there is none, shiftCode_ stays 0 and layoutKeys
    // offers no shifted keys.
    for (int k = 0; k < mods->max_keypermod && !shiftCode_; ++k)
      shiftCode_ = mods->modifiermap[ShiftMapIndex * mods->max_keypermod + k];
    XFreeModifiermap(mods);
  }
  ready_ = true;
  return {};
}

Result<XConn*> Injector::conn() {
  if (auto e = prepare(); !e.ok()) return e;
  return &conn_;
}

// Sends the events in order under one error trap. X reports errors later than the calls, so the
// serial of each request is kept to tell how far the list got.
Error Injector::send(const std::vector<Fake>& events, const char* what) {
  if (events.empty()) return {};
  ::Display* dpy = conn_.get();
  std::vector<unsigned long> serials;
  serials.reserve(events.size());
  ErrorTrap trap(conn_);
  for (const Fake& f : events) {
    // Read before the call, as this is the serial that the next request will carry.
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
  // Counts the events ahead of the failed request. With serials 10 to 14 and an error at 12, two
  // come before it and the text says 2/5.
  size_t inserted = 0;
  while (inserted < serials.size() && serials[inserted] < trap.serial()) ++inserted;
  return Error::make(sprintf("XTest (%s): %d/%d: %s", what, int(inserted), int(events.size()),
                             errorText(dpy, code).c_str()));
}

// Turns a position within the monitor into root coordinates. On a monitor at X 1920, x = 100 gives
// 2020; a sum below 0 is held at 0.
Error Injector::mouseMove(const Display& d, int64_t x, int64_t y) {
  if (auto e = prepare(); !e.ok()) return e;
  // Root coordinates travel as 16-bit numbers.
  int px = int(std::clamp<int64_t>(d.X + x, 0, 32767));
  int py = int(std::clamp<int64_t>(d.Y + y, 0, 32767));
  return send({{Fake::Motion, px, py, false}}, "miš");
}

Error Injector::mouseButton(int64_t b, bool down) {
  // Other button numbers are ignored without an error.
  if (b < 0 || b > 2) return {};
  if (auto e = prepare(); !e.ok()) return e;
  static const int xButton[3] = {1, 2, 3};  // left, middle, right
  return send({{Fake::Button, xButton[b], 0, down}}, "miš");
}

// Wheel amounts come in 120ths of a notch. What does not fill a notch stays in wheelY_ or wheelX_
// for the next call, so small steps add up.
Error Injector::wheel(int64_t dx, int64_t dy) {
  if (dx == 0 && dy == 0) return {};
  if (auto e = prepare(); !e.ok()) return e;
  std::vector<Fake> ev;
  auto notches = [&ev](int64_t& acc, int64_t amount, int forward, int back) {
    acc += amount;
    // Three calls with 50 make 150 on the third: one notch, 30 kept. Division rounds towards zero,
    // so -150 gives one notch back and keeps -30.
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
  // X keycodes of an evdev keyboard lie 8 above the evdev codes: KeyA is 30 there and 38 here.
  return send({{Fake::Key, code + 8, 0, down}}, "tipkovnica");
}

// Prepares a text for typeBatch. For each position nextSame_ holds the next one with the same
// keysym, or npos, and upcoming_ holds the first. For "abab", nextSame_ is 2, 3, npos, npos, and
// upcoming_ has a at 0 and b at 1.
Typing::Typing(const std::string& utf8) {
  std::u32string cps = utf8::toU32(utf8);
  if (cps.size() > kMaxTextCodePoints) cps.resize(kMaxTextCodePoints);
  for (size_t i = 0; i < cps.size(); ++i) {
    // CR LF, a lone LF and a lone CR each become one Return.
    if (cps[i] == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') continue;
    syms_.push_back(keysymFor(cps[i] == U'\n' ? U'\r' : cps[i]));
  }
  nextSame_.assign(syms_.size(), std::string::npos);
  // Walking backwards leaves the earliest position of each keysym in upcoming_.
  for (size_t i = syms_.size(); i-- > 0;) {
    auto [it, fresh] = upcoming_.try_emplace(syms_[i], i);
    if (!fresh) {
      nextSame_[i] = it->second;
      it->second = i;
    }
  }
}

// Finds which keysyms the layout types right now, given the held keys, modifiers and group. The
// result is a reference to the cache, which the next call may rebuild.
const std::unordered_map<unsigned long, Injector::LayoutKey>& Injector::layoutKeys(bool reload) {
  static const std::unordered_map<unsigned long, LayoutKey> none;
  if (!xkb_) return none;
  ::Display* dpy = conn_.get();
  if (reload || !layout_) {
    if (layout_) XkbFreeKeyboard(layout_, 0, True);
    layout_ = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    keysFor_.clear();
  }
  XkbStateRec st;
  if (!layout_ || XkbGetState(dpy, XkbUseCoreKbd, &st) != Success) return none;
  char down[32] = {0};
  XQueryKeymap(dpy, down);
  // The same state as for the last batch gives the same keys.
  std::string state(down, sizeof down);
  state.push_back(char(st.mods));
  state.push_back(char(st.group));
  if (state == keysState_ && !keysFor_.empty()) return keysFor_;
  keysState_ = state;
  keysFor_.clear();
  // One bit per keycode: code 38 is bit 6 of byte 4.
  auto isDown = [&down](int code) { return (down[code / 8] >> (code % 8)) & 1; };
  // As a program reads the key: the keysym of its level in this state, in
  // upper case when Caps Lock is on and the key's type does not use it.
  auto scan = [&](unsigned mods, bool shift) {
    // The group goes into the state too, so that keys are read in the layout now selected.
    const unsigned core = XkbBuildCoreState(mods, st.group);
    for (int code = minCode_; code <= maxCode_; ++code) {
      // Lent codes are looked up through lent_ instead, and a key already held cannot be pressed
      // anew.
      if (lent_.count(code) || isDown(code)) continue;
      unsigned consumed = 0;
      KeySym sym = NoSymbol;
      if (!XkbTranslateKeyCode(layout_, KeyCode(code), core, &consumed, &sym) || sym == NoSymbol)
        continue;
      if ((mods & LockMask) && !(consumed & LockMask)) {
        KeySym lower, upper;
        XConvertCase(sym, &lower, &upper);
        sym = upper;
      }
      // The first key found for a keysym stays, so a key that needs no Shift wins over a shifted
      // one, as the plain scan runs first.
      keysFor_.try_emplace(sym, LayoutKey{code, shift});
    }
  };
  scan(st.mods, false);
  if (shiftCode_ && !(st.mods & ShiftMask) && !isDown(shiftCode_)) scan(st.mods | ShiftMask, true);
  return keysFor_;
}

// Chooses the lent code to give a new keysym, or -1 when none may change now. Codes in used are
// barred because a batch changes all mappings before its first key event, so a code can hold only
// one character per batch.
int Injector::pickSpare(const Typing& t, const std::set<int>& used,
                        std::chrono::steady_clock::time_point now) const {
  int best = -1;
  size_t bestNext = 0;
  std::chrono::steady_clock::time_point bestTyped{};
  for (const auto& [code, sym] : lent_) {
    if (used.count(code)) continue;
    auto at = typedAt_.find(code);
    const auto typed = at == typedAt_.end() ? std::chrono::steady_clock::time_point{} : at->second;
    // A program may look up the keysym only when it handles the key event; changing the code too
    // soon could turn the earlier character into the new one.
    if (at != typedAt_.end() && now < typed + kRemapDelay) continue;
    auto up = t.upcoming_.find(sym);
    const size_t next = up == t.upcoming_.end() ? std::string::npos : up->second;
    // Needed last (or never), then typed longest ago.
    if (best < 0 || next > bestNext || (next == bestNext && typed < bestTyped)) {
      best = code;
      bestNext = next;
      bestTyped = typed;
    }
  }
  return best;
}

// Types the next part of the text, at most kTextBatch characters. Success may also mean that
// nothing was typed and notBefore_ says when to try again; next_ moves only after send succeeds.
Error Injector::typeBatch(Typing& t) {
  if (t.done()) return {};
  if (auto e = prepare(); !e.ok()) return e;
  ::Display* dpy = conn_.get();
  const auto now = std::chrono::steady_clock::now();
  // The layout is read anew at the start of each text, and reused for its later batches.
  const auto& own = layoutKeys(t.next_ == 0);
  std::vector<std::pair<int, unsigned long>> remaps;
  std::set<int> used;
  std::vector<Fake> ev;
  bool shifted = false;  // our Shift is down
  // Adds a Shift event only when the state changes, so "ABc" on a layout with shifted capitals
  // takes one Shift press and one release around A and B.
  auto shift = [&](bool down) {
    if (shifted == down) return;
    ev.push_back({Fake::Key, shiftCode_, 0, down});
    shifted = down;
  };
  size_t i = t.next_;
  const size_t end = std::min(t.syms_.size(), i + kTextBatch);
  for (; i < end; ++i) {
    const unsigned long sym = t.syms_[i];
    int code = -1;
    bool withShift = false;
    if (auto k = own.find(sym); k != own.end()) {
      code = k->second.code;
      withShift = k->second.shift;
    }
    for (auto it = lent_.begin(); code < 0 && it != lent_.end(); ++it)
      if (it->second == sym) code = it->first;
    if (code < 0) {
      code = pickSpare(t, used, now);
      // No code is free for this character: the batch ends here, and the characters gathered so
      // far are still sent.
      if (code < 0) break;
      remaps.emplace_back(code, sym);
      // Entered at once, so that the same character later in this batch finds this code.
      lent_[code] = sym;
    }
    used.insert(code);
    // Moves on to the keysym's next use, which pickSpare compares; npos means that it is not
    // needed again.
    t.upcoming_[sym] = t.nextSame_[i];
    shift(withShift);
    ev.push_back({Fake::Key, code, 0, true});
    ev.push_back({Fake::Key, code, 0, false});
  }
  // Shift is not left down between batches, where it would change what layoutKeys reads.
  shift(false);
  if (ev.empty()) {
    // Every code that could take the next character typed one a moment ago.
    if (typedAt_.empty()) return Error::make("nema slobodnog koda tipke za unos teksta");
    auto ready = std::chrono::steady_clock::time_point::max();
    for (const auto& [code, at] : typedAt_) ready = std::min(ready, at + kRemapDelay);
    t.notBefore_ = ready;
    return {};
  }
  if (!remaps.empty()) {
    ErrorTrap trap(conn_);
    for (const auto& [code, sym] : remaps) {
      // Noted before the outcome is known, so that close also clears a code whose change was only
      // partly reported.
      changed_.insert(code);
      // Every column gets the same keysym, so the character does not depend on the shift level.
      std::vector<KeySym> syms(size_t(symsPerCode_), static_cast<KeySym>(sym));
      XChangeKeyboardMapping(dpy, code, symsPerCode_, syms.data(), 1);
    }
    if (int err = trap.finish()) {
      // Which of them took is not known: each is given a keysym again
      // before it types.
      for (const auto& [code, sym] : remaps) lent_[code] = NoSymbol;
      return Error::make(sprintf("XTest (tipkovnica): 0/%d: XChangeKeyboardMapping: %s",
                                 int(ev.size()), errorText(dpy, err).c_str()));
    }
  }
  if (auto e = send(ev, "tipkovnica"); !e.ok()) return e;
  // Taken after sending, so the delay before a remap counts from the end of the batch.
  const auto sent = std::chrono::steady_clock::now();
  for (int code : used)
    if (lent_.count(code)) typedAt_[code] = sent;
  t.next_ = i;
  t.notBefore_ = {};
  return {};
}

// Empties the keycodes that typing had changed, if the connection still works, then drops the
// keyboard data and disconnects. A later call can connect again through prepare.
void Injector::close() {
  if (conn_.isOpen() && !conn_.broken() && !changed_.empty()) {
    std::vector<KeySym> none(size_t(symsPerCode_), NoSymbol);
    for (int code : changed_)
      XChangeKeyboardMapping(conn_.get(), code, symsPerCode_, none.data(), 1);
    // Waits until the server has processed the changes before the connection goes.
    XSync(conn_.get(), False);
  }
  forgetKeyboard();
  conn_.close();
}

}  // namespace zevrin::x11
