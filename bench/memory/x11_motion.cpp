// zevrin-x11-motion: a screen of $DISPLAY that never stands still, for the
// memory benchmark and the soak. A window over the whole screen shows a
// desktop-like picture (bench/stream/desktop.h); a "video" of a quarter of
// the screen's area (half its width and height), whose content scrolls,
// travels across it and bounces off the edges, and a strip at the bottom
// shows the frame number in bars. Everything is drawn from pixmaps kept on
// the X server, so a frame is a few copies inside the server.
//   zevrin-x11-motion [--fps N]   (25 by default)
// Prints "ready W H" once the window is up; ends on SIGTERM or SIGINT, or
// when the X connection goes away.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "desktop.h"

namespace {

volatile std::sig_atomic_t stopping = 0;

void onSignal(int) {
  stopping = 1;
}

// img as the X server's 32-bit BGRX, put into a new pixmap.
Pixmap toPixmap(Display* dpy, Window win, GC gc, const zevrin::Image& img) {
  const int scr = DefaultScreen(dpy);
  std::vector<char> bgrx(static_cast<size_t>(img.W) * img.H * 4);
  for (int y = 0; y < img.H; y++)
    for (int x = 0; x < img.W; x++) {
      const uint8_t* p = img.at(x, y);
      char* q = &bgrx[(static_cast<size_t>(y) * img.W + x) * 4];
      q[0] = static_cast<char>(p[2]);
      q[1] = static_cast<char>(p[1]);
      q[2] = static_cast<char>(p[0]);
      q[3] = 0;
    }
  XImage* xi = XCreateImage(dpy, DefaultVisual(dpy, scr), 24, ZPixmap, 0, bgrx.data(),
                            static_cast<unsigned>(img.W), static_cast<unsigned>(img.H), 32, 0);
  Pixmap pm =
      XCreatePixmap(dpy, win, static_cast<unsigned>(img.W), static_cast<unsigned>(img.H), 24);
  XPutImage(dpy, pm, gc, xi, 0, 0, 0, 0, static_cast<unsigned>(img.W),
            static_cast<unsigned>(img.H));
  xi->data = nullptr;  // the vector owns the pixels
  XDestroyImage(xi);
  return pm;
}

// The video's content, twice as wide as shown, so that a window of w x h
// slides over it: diagonal colour bands with a fine pattern (JPEG has
// something to do on every tile).
zevrin::Image videoPicture(int w, int h) {
  zevrin::Image img(2 * w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < 2 * w; x++) {
      uint8_t* p = img.at(x, y);
      const int band = ((x % w) + y) / 40;
      p[0] = static_cast<uint8_t>(band * 47 + ((x * 3) & 31));
      p[1] = static_cast<uint8_t>(band * 83 + ((y * 5) & 31));
      p[2] = static_cast<uint8_t>(255 - band * 29 + (((x ^ y) & 7) << 2));
      p[3] = 255;
    }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int fps = 25;
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "--fps") == 0) fps = std::atoi(argv[i + 1]);
  if (fps < 1 || fps > 120) {
    std::fprintf(stderr, "--fps: 1..120\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  const int scr = DefaultScreen(dpy);
  const int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
  if (DefaultDepth(dpy, scr) != 24) {
    std::fprintf(stderr, "depth %d, not 24\n", DefaultDepth(dpy, scr));
    return 1;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0;
  Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(w),
                             static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  const int vw = w / 2, vh = h / 2;
  Pixmap desktop = toPixmap(dpy, win, gc, zevrin::bench::desktopPicture(w, h));
  Pixmap video = toPixmap(dpy, win, gc, videoPicture(vw, vh));
  XMapRaised(dpy, win);
  XCopyArea(dpy, desktop, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
  XSync(dpy, False);
  std::printf("ready %d %d\n", w, h);

  const long period = 1000000000L / fps;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  int x = 0, y = 0, dx = 7, dy = 5;
  for (unsigned long frame = 0; !stopping; frame++) {
    // The old place of the video back to the desktop, then the video at its new one.
    XCopyArea(dpy, desktop, win, gc, x, y, static_cast<unsigned>(vw), static_cast<unsigned>(vh), x,
              y);
    x += dx;
    y += dy;
    if (x < 0 || x + vw > w) {
      dx = -dx;
      x += 2 * dx;
    }
    if (y < 0 || y + vh > h - 40) {
      dy = -dy;
      y += 2 * dy;
    }
    const int scroll = static_cast<int>((frame * 6) % static_cast<unsigned long>(vw));
    XCopyArea(dpy, video, win, gc, scroll, 0, static_cast<unsigned>(vw), static_cast<unsigned>(vh),
              x, y);
    // The frame number as 16 bars in the task bar.
    for (int bit = 0; bit < 16; bit++) {
      XSetForeground(dpy, gc, (frame >> bit) & 1 ? 0xF0F0F0 : 0x141420);
      XFillRectangle(dpy, win, gc, 10 + 14 * bit, h - 30, 10, 20);
    }
    XSync(dpy, False);
    if (XPending(dpy) < 0) break;
    next.tv_nsec += period;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      next.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  XFreePixmap(dpy, video);
  XFreePixmap(dpy, desktop);
  XCloseDisplay(dpy);
  return 0;
}
