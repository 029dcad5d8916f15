// zevrin-x11-paint: changes the screen of $DISPLAY on command, for the
// latency benchmark. A window over the whole screen shows a desktop-like
// picture (bench/stream/desktop.h) or its negative; both are kept as pixmaps
// on the X server, so that a change is one copy inside the server. Commands
// on standard input, one per line; after each the screen is changed (XSync)
// and one line is printed with the time, in microseconds of CLOCK_REALTIME:
//   full          the other picture over the whole screen   -> "done T"
//   small X Y     a square of 64 x 64 at (X, Y), red and blue in turn -> "done T"
// Every picture carries probe squares of 24 x 24 on a 4 x 4 grid, black on
// the picture and white on its negative, centred at ((2i + 1) W / 8,
// (2j + 1) H / 8). Prints "ready W H" first; ends at the end of its input.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "desktop.h"

namespace {

long long nowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The picture as the X server's 32-bit BGRX, negated when asked, with its probes.
std::vector<char> serverPixels(const zevrin::Image& img, bool negative) {
  std::vector<char> out(static_cast<size_t>(img.W) * img.H * 4);
  for (int y = 0; y < img.H; y++)
    for (int x = 0; x < img.W; x++) {
      const uint8_t* p = img.at(x, y);
      char* q = &out[(static_cast<size_t>(y) * img.W + x) * 4];
      for (int c = 0; c < 3; c++) {
        const uint8_t v = negative ? static_cast<uint8_t>(255 - p[c]) : p[c];
        q[2 - c] = static_cast<char>(v);
      }
      q[3] = 0;
    }
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      const int cx = (2 * i + 1) * img.W / 8, cy = (2 * j + 1) * img.H / 8;
      for (int y = cy - 12; y < cy + 12; y++)
        for (int x = cx - 12; x < cx + 12; x++)
          std::memset(&out[(static_cast<size_t>(y) * img.W + x) * 4], negative ? 255 : 0, 3);
    }
  return out;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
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
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = BlackPixel(dpy, scr);
  Window win = XCreateWindow(dpy, RootWindow(dpy, scr), 0, 0, static_cast<unsigned>(w),
                             static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  const zevrin::Image desk = zevrin::bench::desktopPicture(w, h);
  Pixmap pics[2];
  for (int k = 0; k < 2; k++) {
    std::vector<char> px = serverPixels(desk, k == 1);
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, scr), 24, ZPixmap, 0, px.data(),
                               static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
    pics[k] = XCreatePixmap(dpy, win, static_cast<unsigned>(w), static_cast<unsigned>(h), 24);
    XPutImage(dpy, pics[k], gc, img, 0, 0, 0, 0, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    img->data = nullptr;  // px owns the pixels
    XDestroyImage(img);
  }
  XMapRaised(dpy, win);
  int shown = 0;
  XCopyArea(dpy, pics[shown], win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
            0);
  XSync(dpy, False);
  std::printf("ready %d %d\n", w, h);

  char line[128];
  int squares = 0;
  while (std::fgets(line, sizeof line, stdin)) {
    int x = 0, y = 0;
    if (std::strncmp(line, "full", 4) == 0) {
      shown = 1 - shown;
      XCopyArea(dpy, pics[shown], win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                0, 0);
    } else if (std::sscanf(line, "small %d %d", &x, &y) == 2) {
      XSetForeground(dpy, gc, squares++ % 2 == 0 ? 0xFF0000 : 0x0000FF);
      XFillRectangle(dpy, win, gc, x, y, 64, 64);
    } else {
      std::fprintf(stderr, "unknown command: %s", line);
      continue;
    }
    XSync(dpy, False);
    std::printf("done %lld\n", nowMicros());
  }
  XCloseDisplay(dpy);
  return 0;
}
