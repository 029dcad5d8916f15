// zevrin-x11-window: a window over the whole screen of $DISPLAY, drawn in
// four quarters (top left red, top right green, bottom left blue, bottom
// right yellow). It takes the input focus and prints one line per event:
//   ready W H
//   key press|release KEYCODE KEYSYM    (the keysym as XLookupString gives it)
//   button press|release BUTTON X Y
//   motion X Y
// A press of the space bar turns the colours on by one quarter (top left
// gets top right's colour, and so on) and prints "drawn TURNS".
// Ends on SIGTERM, or when the X connection goes away.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr unsigned long kColours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

void draw(Display* dpy, Window win, GC gc, int w, int h, int turns) {
  int hw = w / 2, hh = h / 2;
  const int rects[4][4] = {
      {0, 0, hw, hh}, {hw, 0, w - hw, hh}, {0, hh, hw, h - hh}, {hw, hh, w - hw, h - hh}};
  for (int i = 0; i < 4; ++i) {
    XSetForeground(dpy, gc, kColours[(i + turns) % 4]);
    XFillRectangle(dpy, win, gc, rects[i][0], rects[i][1], unsigned(rects[i][2]),
                   unsigned(rects[i][3]));
  }
}

KeySym lookup(XKeyEvent* ev) {
  char buf[32];
  KeySym sym = NoSymbol;
  XLookupString(ev, buf, sizeof buf, &sym, nullptr);
  return sym;
}

const char* keysymName(KeySym sym) {
  const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
  return name ? name : "NoSymbol";
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    fprintf(stderr, "cannot open display %s\n", getenv("DISPLAY") ? getenv("DISPLAY") : "");
    return 1;
  }
  int scr = DefaultScreen(dpy);
  int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
  if (DefaultDepth(dpy, scr) != 24) {
    fprintf(stderr, "depth %d, not 24\n", DefaultDepth(dpy, scr));
    return 1;
  }

  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0;
  a.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask |
                 ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, unsigned(w), unsigned(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XMapRaised(dpy, win);

  bool ready = false;
  int turns = 0;
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    switch (ev.type) {
      case MapNotify:
        if (ev.xmap.window != win) break;
        XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
        draw(dpy, win, gc, w, h, turns);
        XSync(dpy, False);
        if (!ready) {
          ready = true;
          printf("ready %d %d\n", w, h);
        }
        break;
      case Expose:
        if (ev.xexpose.count == 0) draw(dpy, win, gc, w, h, turns);
        XFlush(dpy);
        break;
      case MappingNotify:
        // Text is typed through key codes whose keysyms change as it goes.
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case KeyPress:
      case KeyRelease: {
        KeySym sym = lookup(&ev.xkey);
        printf("key %s %u %s\n", ev.type == KeyPress ? "press" : "release", ev.xkey.keycode,
               keysymName(sym));
        if (ev.type == KeyPress && sym == XK_space) {
          turns = (turns + 1) % 4;
          draw(dpy, win, gc, w, h, turns);
          XSync(dpy, False);
          printf("drawn %d\n", turns);
        }
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        printf("button %s %u %d %d\n", ev.type == ButtonPress ? "press" : "release",
               ev.xbutton.button, ev.xbutton.x, ev.xbutton.y);
        break;
      case MotionNotify:
        printf("motion %d %d\n", ev.xmotion.x, ev.xmotion.y);
        break;
      default:
        break;
    }
  }
}
