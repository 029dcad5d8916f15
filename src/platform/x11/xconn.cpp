#include "platform/x11/xconn.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "core/log.h"
#include "core/strings.h"

namespace zevrin::x11 {

namespace {

std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}

std::map<::Display*, std::shared_ptr<XConn::State>>& registry() {
  static std::map<::Display*, std::shared_ptr<XConn::State>> m;
  return m;
}

XErrorHandler previousHandler = nullptr;
int (*previousIOHandler)(::Display*) = nullptr;

std::shared_ptr<XConn::State> stateOf(::Display* dpy) {
  std::lock_guard<std::mutex> lock(registryMu());
  auto it = registry().find(dpy);
  return it == registry().end() ? nullptr : it->second;
}

// X errors on our connections are recorded for the trap that waits for them
// (or logged when none does); those of other connections go on to whichever
// handler was installed before ours.
int onXError(::Display* dpy, XErrorEvent* ev) {
  auto st = stateOf(dpy);
  if (!st) return previousHandler ? previousHandler(dpy, ev) : 0;
  if (st->trapping && ev->serial >= st->trapStart) {
    if (st->code == 0) {
      st->code = ev->error_code;
      st->serial = ev->serial;
      st->request = ev->request_code;
    }
    return 0;
  }
  logf("X greška %s (zahtjev %d.%d)", errorText(dpy, ev->error_code).c_str(), ev->request_code,
       ev->minor_code);
  return 0;
}

int onXIOError(::Display* dpy) {
  auto st = stateOf(dpy);
  if (!st) return previousIOHandler ? previousIOHandler(dpy) : 0;
  return 0;
}

// Returning from here keeps the process alive: Xlib marks the connection as
// failed and every later request on it does nothing.
void onXIOExit(::Display*, void* data) {
  static_cast<XConn::State*>(data)->dead.store(true);
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    previousHandler = XSetErrorHandler(onXError);
    previousIOHandler = XSetIOErrorHandler(onXIOError);
  });
}

}  // namespace

bool hasExtension(::Display* dpy, const char* name) {
  int op = 0, ev = 0, err = 0;
  return dpy && XQueryExtension(dpy, name, &op, &ev, &err);
}

std::string displayName(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

Error XConn::open(const std::string& name) {
  close();
  installHandlers();
  std::string n = displayName(name);
  ::Display* d = XOpenDisplay(n.c_str());
  if (!d) return Error::make(sprintf("XOpenDisplay %s nije uspio", quote(n).c_str()));
  auto st = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> lock(registryMu());
    registry()[d] = st;
  }
  XSetIOErrorExitHandler(d, onXIOExit, st.get());
  dpy_ = d;
  state_ = std::move(st);
  return {};
}

void XConn::close() {
  if (!dpy_) return;
  XCloseDisplay(dpy_);
  {
    std::lock_guard<std::mutex> lock(registryMu());
    registry().erase(dpy_);
  }
  dpy_ = nullptr;
  state_.reset();
}

ErrorTrap::ErrorTrap(XConn& conn) : conn_(conn) {
  if (!conn_.dpy_) return;
  XLockDisplay(conn_.dpy_);
  conn_.state_->trapStart = NextRequest(conn_.dpy_);  // errors of earlier requests are not ours
  conn_.state_->trapping = true;
  conn_.state_->code = 0;
  XUnlockDisplay(conn_.dpy_);
}

ErrorTrap::~ErrorTrap() {
  if (!conn_.dpy_) return;
  // Requests still in flight would report their errors after the trap.
  if (NextRequest(conn_.dpy_) - 1 != LastKnownRequestProcessed(conn_.dpy_))
    XSync(conn_.dpy_, False);
  XLockDisplay(conn_.dpy_);
  conn_.state_->trapping = false;
  XUnlockDisplay(conn_.dpy_);
}

int ErrorTrap::finish() {
  if (!conn_.dpy_) return BadImplementation;
  XSync(conn_.dpy_, False);
  return code();
}

int ErrorTrap::code() const {
  if (!conn_.dpy_) return BadImplementation;
  if (conn_.state_->dead.load() && conn_.state_->code == 0) return BadImplementation;
  return conn_.state_->code;
}

unsigned long ErrorTrap::serial() const {
  return conn_.dpy_ ? conn_.state_->serial : 0;
}

std::string errorText(::Display* dpy, int code) {
  char buf[128] = {0};
  if (dpy) XGetErrorText(dpy, code, buf, sizeof buf);
  if (!buf[0]) return sprintf("X greška %d", code);
  return buf;
}

}  // namespace zevrin::x11
