#include "platform/x11/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <list>
#include <optional>

#include "core/files.h"
#include "core/utf8.h"
#include "platform/x11/xconn.h"

namespace zevrin {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Properties of the hidden window that receive other clients' texts, used in
// turn, so that an owner that wakes up late from an abandoned transfer
// writes where nobody listens any more.
constexpr int kReadProps = 4;

// X time stamps are milliseconds that wrap around: a is at or after b.
bool notBefore(Time a, Time b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)) >= 0;
}

std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The text in Latin-1; characters outside it become '?' (exact says whether
// there were none).
std::string utf8ToLatin1(std::string_view s, bool& exact) {
  std::string out;
  out.reserve(s.size());
  exact = true;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = utf8::decode(s, i);
    i += n;
    if (cp >= 0 && cp <= 0xFF) {
      out.push_back(char(cp));
    } else {
      out.push_back('?');
      exact = false;
    }
  }
  return out;
}

}  // namespace

class X11Clipboard::Impl {
 public:
  explicit Impl(X11ClipboardOptions o) : o_(std::move(o)) {}
  ~Impl() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    conn_.close();  // after a failed open; run() closes it on its way out
  }

  Error open();
  void run(ClipboardEvents& events);
  Error put(const std::string& text);
  Error wake();
  void close();

  std::atomic<size_t> transfers{0};

 private:
  // A text that another client is asked for.
  struct Read {
    Time time = CurrentTime;  // of the change, sent with every request
    int stage = 0;            // index into readTargets()
    Atom prop = None;
    bool incr = false;
    Atom type = None;
    std::string data;
    SteadyClock::time_point deadline;
  };
  // The agent's text on its way to another client in INCR steps.
  struct Out {
    Window requestor = None;
    Atom prop = None;
    Atom type = None;
    std::shared_ptr<const std::string> data;
    size_t off = 0;
    SteadyClock::time_point deadline;
  };

  ::Display* dpy() const { return conn_.get(); }
  SteadyClock::time_point deadline() const { return SteadyClock::now() + o_.transferTimeout; }
  const Atom* readTargets() const { return readTargets_; }

  void handle(XEvent& ev);
  void onOwnerChange(const XFixesSelectionNotifyEvent& e);
  void onNotify(const XSelectionEvent& e);
  void onProperty(const XPropertyEvent& e);
  void onRequest(const XSelectionRequestEvent& r);
  void onClear(const XSelectionClearEvent& e);
  void onDestroy(Window w);
  void expire();
  std::optional<SteadyClock::time_point> nextDeadline() const;

  void startRead(Time t);
  void askStage();
  // Takes the read property (deleting it); false when it cannot be read or
  // is larger than allowed.
  bool takeProperty(Atom& type, std::string& bytes);
  void readChunk();
  void finishRead(bool ok);

  bool serve(Window requestor, Atom prop, Atom target);
  bool sendText(Window requestor, Atom prop, Atom type, std::shared_ptr<const std::string> data);
  void step(std::list<Out>::iterator it);
  void endTransfer(std::list<Out>::iterator it);
  void dropTransfers(Window requestor, Atom prop);

  Result<Time> serverTime();

  const X11ClipboardOptions o_;
  x11::XConn conn_;
  Window win_ = None;
  int fixesEvent_ = 0;
  int wakeFd_ = -1;
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_{true};
  ClipboardEvents* events_ = nullptr;
  size_t chunk_ = 0;  // the largest property written in one request

  Atom clipboard_ = None, targets_ = None, timestamp_ = None, utf8_ = None, text_ = None,
       incr_ = None, timeProp_ = None;
  Atom readProps_[kReadProps] = {};
  Atom readTargets_[3] = {};
  int nextProp_ = 0;

  std::optional<Read> in_;
  std::shared_ptr<const std::string> owned_;  // the agent's text while it owns the selection
  Time ownedAt_ = CurrentTime;
  std::list<Out> outs_;
};

Error X11Clipboard::Impl::open() {
  if (Error e = conn_.open(o_.display); !e.ok()) return e;
  ::Display* d = dpy();
  int eventBase = 0, errorBase = 0, major = 1, minor = 0;
  if (!XFixesQueryExtension(d, &eventBase, &errorBase) || !XFixesQueryVersion(d, &major, &minor) ||
      major < 1)
    return Error::make("X poslužitelj nema proširenje XFixes");
  fixesEvent_ = eventBase + XFixesSelectionNotify;

  const char* names[] = {"CLIPBOARD",     "TARGETS",       "TIMESTAMP",    "UTF8_STRING",
                         "TEXT",          "INCR",          "ZEVRIN_TIME",  "ZEVRIN_CLIP_0",
                         "ZEVRIN_CLIP_1", "ZEVRIN_CLIP_2", "ZEVRIN_CLIP_3"};
  constexpr int n = sizeof names / sizeof names[0];
  Atom atoms[n] = {};
  if (!XInternAtoms(d, const_cast<char**>(names), n, False, atoms))
    return Error::make("X poslužitelj nije dao atome međuspremnika");
  clipboard_ = atoms[0];
  targets_ = atoms[1];
  timestamp_ = atoms[2];
  utf8_ = atoms[3];
  text_ = atoms[4];
  incr_ = atoms[5];
  timeProp_ = atoms[6];
  for (int i = 0; i < kReadProps; ++i) readProps_[i] = atoms[7 + i];
  readTargets_[0] = utf8_;
  readTargets_[1] = XA_STRING;
  readTargets_[2] = text_;

  x11::ErrorTrap trap(conn_);
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  a.override_redirect = True;
  win_ = XCreateWindow(d, conn_.root(), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                       CWEventMask | CWOverrideRedirect, &a);
  XFixesSelectSelectionInput(d, win_, clipboard_,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  if (int code = trap.finish(); code != 0)
    return Error::make("X prozor međuspremnika: " + x11::errorText(d, code));

  long words = XExtendedMaxRequestSize(d);
  if (words <= 0) words = XMaxRequestSize(d);
  // Room for the request's own header.
  chunk_ = std::max<size_t>(size_t(words) * 4, 8192) - 1024;

  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return Error::make("eventfd: " + sysErrorText(errno));
  ended_ = false;
  return {};
}

void X11Clipboard::Impl::run(ClipboardEvents& events) {
  events_ = &events;
  while (!closing_) {
    ::Display* d = dpy();
    while (!closing_ && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle(ev);
    }
    if (closing_ || conn_.broken()) break;
    expire();
    transfers = outs_.size() + (in_ ? 1 : 0);
    XFlush(d);
    // Xlib reads while it writes: events that came meanwhile wait in its
    // queue, where poll() does not see them.
    if (XEventsQueued(d, QueuedAlready) > 0) continue;
    int timeout = -1;
    if (auto next = nextDeadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - SteadyClock::now());
      timeout = int(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      if (::read(wakeFd_, &count, sizeof count) < 0) {
        // Nothing to read: another wake-up was taken already.
      }
      if (!closing_) events.clipWake();
    }
  }
  ended_ = true;
  events_ = nullptr;
  in_.reset();
  outs_.clear();
  owned_.reset();
  transfers = 0;
  // On this thread: after a lost connection Xlib holds its display lock for
  // the thread that met the loss, and a close on any other would wait for
  // it forever.
  conn_.close();
}

Error X11Clipboard::Impl::wake() {
  if (ended_ || closing_) return Error::make("nit međuspremnika ne radi");
  uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0 && errno != EAGAIN)
    return Error::make("eventfd: " + sysErrorText(errno));
  return {};
}

void X11Clipboard::Impl::close() {
  closing_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
      // The counter is full: run() is woken already.
    }
  }
}

void X11Clipboard::Impl::handle(XEvent& ev) {
  if (ev.type == fixesEvent_) {
    onOwnerChange(reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev));
    return;
  }
  switch (ev.type) {
    case SelectionRequest:
      onRequest(ev.xselectionrequest);
      break;
    case SelectionNotify:
      onNotify(ev.xselection);
      break;
    case SelectionClear:
      onClear(ev.xselectionclear);
      break;
    case PropertyNotify:
      onProperty(ev.xproperty);
      break;
    case DestroyNotify:
      onDestroy(ev.xdestroywindow.window);
      break;
    default:
      break;
  }
}

// ---- texts of other clients ------------------------------------------------

void X11Clipboard::Impl::onOwnerChange(const XFixesSelectionNotifyEvent& e) {
  if (e.selection != clipboard_) return;
  // Whatever was being read is out of date now.
  in_.reset();
  // The agent's own write, or a selection without owner: nothing to read.
  if (e.owner == None || e.owner == win_) return;
  startRead(e.timestamp);
}

void X11Clipboard::Impl::startRead(Time t) {
  in_.emplace();
  in_->time = t;
  in_->prop = readProps_[nextProp_];
  nextProp_ = (nextProp_ + 1) % kReadProps;
  askStage();
}

void X11Clipboard::Impl::askStage() {
  XDeleteProperty(dpy(), win_, in_->prop);
  XConvertSelection(dpy(), clipboard_, readTargets()[in_->stage], in_->prop, win_, in_->time);
  in_->deadline = deadline();
}

void X11Clipboard::Impl::onNotify(const XSelectionEvent& e) {
  if (!in_ || in_->incr || e.requestor != win_ || e.selection != clipboard_) return;
  // Answers to an earlier question (another target, another change).
  if (e.target != readTargets()[in_->stage]) return;
  if (e.time != CurrentTime && e.time != in_->time) return;
  if (e.property == None) {
    if (++in_->stage < 3) {
      askStage();
    } else {
      finishRead(false);
    }
    return;
  }
  if (e.property != in_->prop) return;
  Atom type = None;
  std::string bytes;
  if (!takeProperty(type, bytes)) {
    finishRead(false);
    return;
  }
  if (type == incr_) {
    // Taking the property started the transfer; the chunks follow.
    in_->incr = true;
    in_->deadline = deadline();
    return;
  }
  in_->type = type;
  in_->data = std::move(bytes);
  finishRead(true);
}

bool X11Clipboard::Impl::takeProperty(Atom& type, std::string& bytes) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  long words = long(std::min<size_t>(o_.maxReadBytes / 4 + 1, LONG_MAX / 8));
  if (XGetWindowProperty(dpy(), win_, in_->prop, 0, words, True, AnyPropertyType, &actual, &format,
                         &n, &after, &data) != Success)
    return false;
  bool ok = actual != None && after == 0;
  if (ok && actual == incr_) {
    ok = format == 32;
  } else if (ok) {
    // Text comes in bytes.
    ok = format == 8 && n <= o_.maxReadBytes;
    if (ok) bytes.assign(reinterpret_cast<const char*>(data), n);
  }
  if (data) XFree(data);
  if (actual != None && after != 0) XDeleteProperty(dpy(), win_, in_->prop);
  type = actual;
  return ok;
}

void X11Clipboard::Impl::onProperty(const XPropertyEvent& e) {
  if (e.window == win_) {
    if (in_ && in_->incr && e.atom == in_->prop && e.state == PropertyNewValue) readChunk();
    return;
  }
  // A requestor took the last chunk of the agent's text.
  if (e.state != PropertyDelete) return;
  for (auto it = outs_.begin(); it != outs_.end(); ++it) {
    if (it->requestor == e.window && it->prop == e.atom) {
      step(it);
      return;
    }
  }
}

void X11Clipboard::Impl::readChunk() {
  Atom type = None;
  std::string bytes;
  if (!takeProperty(type, bytes) || type == incr_) {
    finishRead(false);
    return;
  }
  if (bytes.empty()) {
    // The closing empty chunk.
    if (in_->type == None) in_->type = type;
    finishRead(true);
    return;
  }
  if (in_->data.size() + bytes.size() > o_.maxReadBytes) {
    finishRead(false);
    return;
  }
  if (in_->type == None) in_->type = type;
  in_->data += bytes;
  in_->deadline = deadline();
}

void X11Clipboard::Impl::finishRead(bool ok) {
  Read r = std::move(*in_);
  in_.reset();
  if (!ok) return;
  std::string text;
  if (r.type == utf8_) {
    text = std::move(r.data);
  } else if (r.type == XA_STRING) {
    text = latin1ToUtf8(r.data);
  } else {
    return;  // COMPOUND_TEXT and other encodings are not read
  }
  events_->clipChanged(std::move(text));
}

// ---- the agent's text to other clients -------------------------------------

void X11Clipboard::Impl::onRequest(const XSelectionRequestEvent& r) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = r.display;
  reply.requestor = r.requestor;
  reply.selection = r.selection;
  reply.target = r.target;
  reply.time = r.time;
  reply.property = None;
  // Clients of old conventions name no property: the target serves as one.
  Atom prop = r.property != None ? r.property : r.target;
  bool ours = r.selection == clipboard_ && r.owner == win_ && owned_ &&
              (r.time == CurrentTime || notBefore(r.time, ownedAt_));
  x11::ErrorTrap trap(conn_);
  if (ours && serve(r.requestor, prop, r.target)) reply.property = prop;
  XSendEvent(dpy(), r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  // A requestor that went away takes no chunks either.
  if (trap.finish() != 0) dropTransfers(r.requestor, prop);
}

bool X11Clipboard::Impl::serve(Window requestor, Atom prop, Atom target) {
  ::Display* d = dpy();
  if (target == targets_) {
    // MULTIPLE is not offered, and refused when asked for.
    long list[] = {long(targets_), long(timestamp_), long(utf8_), long(XA_STRING), long(text_)};
    XChangeProperty(d, requestor, prop, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list), 5);
    return true;
  }
  if (target == timestamp_) {
    long t = long(ownedAt_);
    XChangeProperty(d, requestor, prop, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&t), 1);
    return true;
  }
  if (target == utf8_) return sendText(requestor, prop, utf8_, owned_);
  if (target == XA_STRING || target == text_) {
    bool exact = true;
    std::string latin = utf8ToLatin1(*owned_, exact);
    // TEXT lets the owner choose: Latin-1 when it holds every character.
    if (target == text_ && !exact) return sendText(requestor, prop, utf8_, owned_);
    return sendText(requestor, prop, XA_STRING,
                    std::make_shared<const std::string>(std::move(latin)));
  }
  return false;
}

bool X11Clipboard::Impl::sendText(Window requestor, Atom prop, Atom type,
                                  std::shared_ptr<const std::string> data) {
  ::Display* d = dpy();
  // A new request on the same property ends an older transfer there.
  dropTransfers(requestor, prop);
  if (data->size() <= chunk_) {
    XChangeProperty(d, requestor, prop, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->data()), int(data->size()));
    return true;
  }
  // Chunks follow each deletion of the property by the requestor; its
  // deletions must be seen from the first one on.
  XSelectInput(d, requestor, PropertyChangeMask | StructureNotifyMask);
  long size = long(std::min<size_t>(data->size(), LONG_MAX));
  XChangeProperty(d, requestor, prop, incr_, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&size), 1);
  Out out;
  out.requestor = requestor;
  out.prop = prop;
  out.type = type;
  out.data = std::move(data);
  out.deadline = deadline();
  outs_.push_back(std::move(out));
  return true;
}

void X11Clipboard::Impl::step(std::list<Out>::iterator it) {
  size_t n = std::min(chunk_, it->data->size() - it->off);
  bool failed;
  {
    x11::ErrorTrap trap(conn_);
    // After the last chunk an empty one ends the transfer.
    XChangeProperty(dpy(), it->requestor, it->prop, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->off), int(n));
    failed = trap.finish() != 0;
  }
  it->off += n;
  it->deadline = deadline();
  if (failed || n == 0) endTransfer(it);
}

void X11Clipboard::Impl::endTransfer(std::list<Out>::iterator it) {
  Window w = it->requestor;
  outs_.erase(it);
  for (const Out& o : outs_)
    if (o.requestor == w) return;
  x11::ErrorTrap trap(conn_);
  XSelectInput(dpy(), w, NoEventMask);
  if (trap.finish() != 0) {
    // The window is gone already.
  }
}

void X11Clipboard::Impl::dropTransfers(Window requestor, Atom prop) {
  for (auto it = outs_.begin(); it != outs_.end();) {
    auto next = std::next(it);
    if (it->requestor == requestor && it->prop == prop) {
      outs_.erase(it);
    }
    it = next;
  }
}

void X11Clipboard::Impl::onClear(const XSelectionClearEvent& e) {
  // A clear from before the agent's latest write belongs to an older text.
  if (e.selection == clipboard_ && e.window == win_ && notBefore(e.time, ownedAt_)) owned_.reset();
}

void X11Clipboard::Impl::onDestroy(Window w) {
  for (auto it = outs_.begin(); it != outs_.end();) {
    auto next = std::next(it);
    if (it->requestor == w) outs_.erase(it);
    it = next;
  }
}

void X11Clipboard::Impl::expire() {
  auto now = SteadyClock::now();
  if (in_ && now >= in_->deadline) in_.reset();
  for (auto it = outs_.begin(); it != outs_.end();) {
    auto next = std::next(it);
    if (now >= it->deadline) endTransfer(it);
    it = next;
  }
}

std::optional<SteadyClock::time_point> X11Clipboard::Impl::nextDeadline() const {
  std::optional<SteadyClock::time_point> next;
  if (in_) next = in_->deadline;
  for (const Out& o : outs_)
    if (!next || o.deadline < *next) next = o.deadline;
  return next;
}

// ---- the agent's writes --------------------------------------------------

Result<Time> X11Clipboard::Impl::serverTime() {
  ::Display* d = dpy();
  // An empty append changes nothing but brings a PropertyNotify with the
  // server's time.
  unsigned char none = 0;
  XChangeProperty(d, win_, timeProp_, XA_INTEGER, 8, PropModeAppend, &none, 0);
  XFlush(d);
  auto until = deadline();
  struct Match {
    Window win;
    Atom atom;
  } match{win_, timeProp_};
  auto pred = [](::Display*, XEvent* ev, XPointer arg) -> Bool {
    auto* m = reinterpret_cast<Match*>(arg);
    return ev->type == PropertyNotify && ev->xproperty.window == m->win &&
           ev->xproperty.atom == m->atom;
  };
  for (;;) {
    XEvent ev;
    if (XCheckIfEvent(d, &ev, pred, reinterpret_cast<XPointer>(&match))) return ev.xproperty.time;
    if (conn_.broken()) return Error::make("veza s X poslužiteljem je prekinuta");
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) return Error::make("X poslužitelj ne odgovara");
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, int(std::min<int64_t>(left, INT_MAX)));
  }
}

Error X11Clipboard::Impl::put(const std::string& text) {
  if (conn_.broken()) return Error::make("veza s X poslužiteljem je prekinuta");
  auto t = serverTime();
  if (!t.ok()) return t.error();
  XSetSelectionOwner(dpy(), clipboard_, win_, *t);
  if (XGetSelectionOwner(dpy(), clipboard_) != win_)
    return Error::make("X poslužitelj nije predao međuspremnik");
  owned_ = std::make_shared<const std::string>(text);
  ownedAt_ = *t;
  return {};
}

// ---- the public face ---------------------------------------------------------

X11Clipboard::X11Clipboard(X11ClipboardOptions o) : impl_(std::make_unique<Impl>(std::move(o))) {}
X11Clipboard::~X11Clipboard() = default;
Error X11Clipboard::open() {
  return impl_->open();
}
void X11Clipboard::run(ClipboardEvents& events) {
  impl_->run(events);
}
Error X11Clipboard::put(const std::string& text) {
  return impl_->put(text);
}
Error X11Clipboard::wake() {
  return impl_->wake();
}
void X11Clipboard::close() {
  impl_->close();
}
size_t X11Clipboard::transfersUnderWay() const {
  return impl_->transfers;
}

std::shared_ptr<Clipboard> newX11Clipboard(const X11ClipboardOptions& o) {
  return std::make_shared<X11Clipboard>(o);
}

}  // namespace zevrin
