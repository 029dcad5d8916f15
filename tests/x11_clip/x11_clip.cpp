// zevrin-x11-clip: another X client's side of the CLIPBOARD selection on
// $DISPLAY, for the tests. One line on stdout per step.
//
//   own FILE [-type T] [-as A] [-chunk N] [-stall N]
//       Owns CLIPBOARD with the bytes of FILE as target T (default
//       UTF8_STRING), answered with property type A (default T), and serves
//       TARGETS and T; texts over N bytes (default: the server's
//       request limit) go in INCR chunks of N. -stall N sends only N chunks
//       of a transfer and then nothing; -stall 0 answers no request at all.
//       Prints "owned", then per request "refused T", "ignored T", "incr T",
//       "stalled T" or "sent T BYTES"; "lost" when another client takes the
//       selection, and ends.
//   get FILE [-target T] [-stall N] [-timeout MS]
//       Asks for CLIPBOARD as T (default UTF8_STRING), writes what came to
//       FILE and prints "got TYPE BYTES" (after "incr" for an INCR transfer),
//       "refused", or "timeout" (after MS, default 10000). -stall N takes N
//       chunks of an INCR transfer, prints "stalled" and then waits to be
//       killed without taking more. MULTIPLE asks for UTF8_STRING inside it.
//   targets [-timeout MS]
//       Prints "targets NAME..." with the owner's TARGETS.
//
// Exit codes: 0 done, 1 bad use or no display, 2 refused, 3 timeout.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

Display* dpy = nullptr;
Window win = None;

Atom atom(const char* name) {
  return XInternAtom(dpy, name, False);
}

std::string atomName(Atom a) {
  if (a == None) return "None";
  char* n = XGetAtomName(dpy, a);
  std::string s = n ? n : "?";
  if (n) XFree(n);
  return s;
}

// Waits at most ms for the next event; false on time-out.
bool nextEvent(XEvent& ev, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (XPending(dpy) > 0) {
      XNextEvent(dpy, &ev);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (ms >= 0 && left <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, ms < 0 ? -1 : int(left));
  }
}

// The server's time, from the PropertyNotify of an empty append.
Time serverTime() {
  Atom prop = atom("ZEVRIN_TEST_TIME");
  unsigned char none = 0;
  XChangeProperty(dpy, win, prop, XA_INTEGER, 8, PropModeAppend, &none, 0);
  for (;;) {
    XEvent ev;
    XWindowEvent(dpy, win, PropertyChangeMask, &ev);
    if (ev.xproperty.atom == prop) return ev.xproperty.time;
  }
}

size_t requestLimit() {
  long words = XExtendedMaxRequestSize(dpy);
  if (words <= 0) words = XMaxRequestSize(dpy);
  return size_t(words) * 4 - 1024;
}

struct Args {
  std::string cmd, file, type = "UTF8_STRING", as, target = "UTF8_STRING";
  long chunk = 0, stall = -1, timeout = 10000;
};

// ---- own ------------------------------------------------------------------

struct Transfer {
  Window requestor;
  Atom prop, type;
  size_t off = 0;
  long chunks = 0;
  bool stalled = false;
};

int own(const Args& a) {
  std::ifstream in(a.file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Atom clipboard = atom("CLIPBOARD"), targets = atom("TARGETS"), incr = atom("INCR");
  Atom type = atom(a.type.c_str());
  Atom as = a.as.empty() ? type : atom(a.as.c_str());
  size_t chunk = a.chunk > 0 ? size_t(a.chunk) : requestLimit();
  Time t = serverTime();
  XSetSelectionOwner(dpy, clipboard, win, t);
  if (XGetSelectionOwner(dpy, clipboard) != win) {
    printf("not owned\n");
    return 1;
  }
  printf("owned\n");
  std::vector<Transfer> transfers;
  for (;;) {
    XEvent ev;
    nextEvent(ev, -1);
    if (ev.type == SelectionClear) {
      printf("lost\n");
      return 0;
    }
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      for (size_t i = 0; i < transfers.size(); ++i) {
        Transfer& tr = transfers[i];
        if (tr.requestor != ev.xproperty.window || tr.prop != ev.xproperty.atom || tr.stalled)
          continue;
        if (a.stall >= 0 && tr.chunks >= a.stall) {
          tr.stalled = true;
          printf("stalled %s\n", atomName(tr.type).c_str());
          break;
        }
        size_t n = std::min(chunk, data.size() - tr.off);
        XChangeProperty(dpy, tr.requestor, tr.prop, tr.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data() + tr.off), int(n));
        tr.off += n;
        tr.chunks++;
        XFlush(dpy);
        if (n == 0) {
          printf("sent %s %zu\n", atomName(tr.type).c_str(), data.size());
          transfers.erase(transfers.begin() + long(i));
        }
        break;
      }
      continue;
    }
    if (ev.type != SelectionRequest) continue;
    const XSelectionRequestEvent& r = ev.xselectionrequest;
    std::string name = atomName(r.target);
    if (a.stall == 0) {
      printf("ignored %s\n", name.c_str());
      continue;
    }
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = r.property;
    if (r.target == targets) {
      long list[] = {long(targets), long(type)};
      XChangeProperty(dpy, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 2);
      printf("sent TARGETS 2\n");
    } else if (r.target == type && data.size() > chunk) {
      XSelectInput(dpy, r.requestor, PropertyChangeMask);
      long size = long(data.size());
      XChangeProperty(dpy, r.requestor, r.property, incr, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      transfers.push_back({r.requestor, r.property, as});
      printf("incr %s\n", name.c_str());
    } else if (r.target == type) {
      XChangeProperty(dpy, r.requestor, r.property, as, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
      printf("sent %s %zu\n", name.c_str(), data.size());
    } else {
      reply.property = None;
      printf("refused %s\n", name.c_str());
    }
    XSendEvent(dpy, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }
}

// ---- get ------------------------------------------------------------------

// Reads and deletes prop of win: its type and bytes (32-bit items as longs).
bool take(Atom prop, Atom& type, int& format, std::string& bytes, unsigned long& items) {
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, win, prop, 0, 0x7FFFFFF, True, AnyPropertyType, &type, &format,
                         &items, &after, &data) != Success)
    return false;
  size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
  bytes.assign(reinterpret_cast<const char*>(data), data ? items * unit : 0);
  if (data) XFree(data);
  return true;
}

int get(const Args& a) {
  Atom clipboard = atom("CLIPBOARD"), incr = atom("INCR"), prop = atom("ZEVRIN_TEST_GOT");
  Atom target = atom(a.target.c_str());
  if (a.target == "MULTIPLE") {
    Atom pair[2] = {atom("UTF8_STRING"), atom("ZEVRIN_TEST_PART")};
    XChangeProperty(dpy, win, prop, atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(pair), 2);
  }
  Time t = serverTime();
  XConvertSelection(dpy, clipboard, target, prop, win, t);
  XFlush(dpy);
  XEvent ev;
  for (;;) {
    if (!nextEvent(ev, int(a.timeout))) {
      printf("timeout\n");
      return 3;
    }
    if (ev.type == SelectionNotify) break;
  }
  if (ev.xselection.property == None) {
    printf("refused\n");
    return 2;
  }
  Atom type;
  int format;
  std::string bytes;
  unsigned long items;
  if (!take(prop, type, format, bytes, items)) return 1;
  std::string out;
  if (type == incr) {
    printf("incr\n");
    long chunks = 0;
    type = None;
    for (;;) {
      if (!nextEvent(ev, int(a.timeout))) {
        printf("timeout\n");
        return 3;
      }
      if (ev.type != PropertyNotify || ev.xproperty.atom != prop ||
          ev.xproperty.state != PropertyNewValue)
        continue;
      if (a.stall >= 0 && chunks >= a.stall) {
        printf("stalled\n");
        for (;;) pause();
      }
      Atom ct;
      if (!take(prop, ct, format, bytes, items)) return 1;
      if (type == None) type = ct;
      chunks++;
      if (bytes.empty()) break;
      out += bytes;
    }
  } else if (format == 32 && type == XA_ATOM) {
    for (size_t i = 0; i < items; ++i)
      out += (i ? " " : "") + atomName(Atom(reinterpret_cast<const long*>(bytes.data())[i]));
  } else {
    out = bytes;
  }
  if (a.cmd == "targets") {
    printf("targets %s\n", out.c_str());
    return 0;
  }
  std::ofstream f(a.file, std::ios::binary);
  f.write(out.data(), long(out.size()));
  f.close();
  printf("got %s %zu\n", atomName(type).c_str(), out.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Args a;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", s.c_str());
        exit(1);
      }
      return argv[++i];
    };
    if (s == "-type") {
      a.type = value();
    } else if (s == "-as") {
      a.as = value();
    } else if (s == "-target") {
      a.target = value();
    } else if (s == "-chunk") {
      a.chunk = atol(value().c_str());
    } else if (s == "-stall") {
      a.stall = atol(value().c_str());
    } else if (s == "-timeout") {
      a.timeout = atol(value().c_str());
    } else {
      rest.push_back(s);
    }
  }
  if (rest.empty()) {
    fprintf(stderr, "usage: zevrin-x11-clip own|get|targets ...\n");
    return 1;
  }
  a.cmd = rest[0];
  if (rest.size() > 1) a.file = rest[1];
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    fprintf(stderr, "cannot open display %s\n", getenv("DISPLAY") ? getenv("DISPLAY") : "");
    return 1;
  }
  XSetWindowAttributes wa{};
  wa.event_mask = PropertyChangeMask;
  win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent,
                      CWEventMask, &wa);
  if (a.cmd == "own" && !a.file.empty()) return own(a);
  if (a.cmd == "get" && !a.file.empty()) return get(a);
  if (a.cmd == "targets") {
    a.target = "TARGETS";
    return get(a);
  }
  fprintf(stderr, "usage: zevrin-x11-clip own|get|targets ...\n");
  return 1;
}
