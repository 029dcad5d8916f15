// Key presses for windows of other processes in the tests:
//   zevrin-test-key TITLE KEYSYM [N]
// gives the keyboard focus to the top-level window titled TITLE (the
// topmost of them) and presses and releases the key (an X keysym name:
// Return, Escape); exit code 1 when there is no such window, or fewer than
// N of them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string titleOf(Display* dpy, Window w) {
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after,
                         &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

// The topmost viewable window titled title, if there are at least count.
Window find(Display* dpy, Window root, const std::string& title, int count) {
  Window r, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &r, &parent, &kids, &n)) return 0;
  Window found = 0;
  int seen = 0;
  for (unsigned i = n; i-- > 0;) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable &&
        titleOf(dpy, kids[i]) == title) {
      if (!found) found = kids[i];
      ++seen;
    }
  }
  if (kids) XFree(kids);
  return seen >= count ? found : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: zevrin-test-key TITLE KEYSYM [N]\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "zevrin-test-key: no display\n");
    return 1;
  }
  Window w = find(dpy, DefaultRootWindow(dpy), argv[1], argc == 4 ? std::atoi(argv[3]) : 1);
  KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(argv[2]));
  if (!w || !code) {
    std::fprintf(stderr, "zevrin-test-key: no window %s or key %s\n", argv[1], argv[2]);
    XCloseDisplay(dpy);
    return 1;
  }
  XWindowAttributes a;
  XGetWindowAttributes(dpy, w, &a);
  // The pointer over the window as well: without a window manager the
  // focus may follow it.
  XWarpPointer(dpy, None, w, 0, 0, 0, 0, a.width / 2, a.height / 2);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
  XTestFakeKeyEvent(dpy, code, True, 0);
  XTestFakeKeyEvent(dpy, code, False, 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}
