// One Xlib connection owned by one user, with the means to notice X errors
// on it (a trap around a group of requests) and a lost connection (Xlib
// normally ends the process on both).
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/error.h"

namespace zevrin::x11 {

class XConn {
 public:
  XConn() = default;
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;
  ~XConn() { close(); }

  // Opens the display by name (empty: the one named by DISPLAY).
  Error open(const std::string& name);
  void close();
  bool isOpen() const { return dpy_ != nullptr; }
  // The server went away; the connection must be closed and opened again.
  bool broken() const { return dpy_ && state_->dead.load(); }
  ::Display* get() const { return dpy_; }
  ::Window root() const { return DefaultRootWindow(dpy_); }

  // Error bookkeeping of one connection, read by the process-wide handler.
  struct State {
    std::atomic<bool> dead{false};
    int code = 0;                 // first X error since the trap began, 0 for none
    unsigned long serial = 0;     // its request serial number
    unsigned char request = 0;    // its major opcode
    unsigned long trapStart = 0;  // first serial that belongs to the trap
    bool trapping = false;
  };

 private:
  ::Display* dpy_ = nullptr;
  std::shared_ptr<State> state_;
  friend class ErrorTrap;
};

// Collects the first X error of the requests made on conn while it lives.
// finish() waits for the server to process them (XSync) and returns the
// error code, 0 when all succeeded.
class ErrorTrap {
 public:
  explicit ErrorTrap(XConn& conn);
  ~ErrorTrap();
  int finish();
  // Like finish, without the round trip (for requests that had a reply).
  int code() const;
  unsigned long serial() const;

 private:
  XConn& conn_;
};

// "BadMatch (invalid parameter attributes)": the server's text for an error code.
std::string errorText(::Display* dpy, int code);

// Whether the server has the extension. Asked before an extension library's
// own query: libXrandr, for one, keeps what it learns about a server
// without the extension beyond the connection's end.
bool hasExtension(::Display* dpy, const char* name);

// The display name used for new connections: name, or DISPLAY when empty.
std::string displayName(const std::string& name);

}  // namespace zevrin::x11
