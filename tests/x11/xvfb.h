// A private Xvfb server for tests and benchmarks: started on a display
// number of its own choosing (-displayfd), Unix socket only, killed at the end.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace zevrin::testing {

class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() { stop(); }

  // Starts the server with one screen of w x h pixels, depth bits deep (15
  // and 16 take 16 bits per pixel, 24 and 30 take 32), with or without the
  // RandR extension, on the given display number or, without one, on the
  // first that is free, with extra arguments of Xvfb; false when it did not
  // come up within a few seconds.
  bool start(int w = 1920, int h = 1080, int display = -1, int depth = 24, bool randr = true,
             const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::string fd = std::to_string(fds[1]);
    std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(depth);
    std::vector<std::string> argv = {"/usr/bin/Xvfb",
                                     "-displayfd",
                                     fd,
                                     "-screen",
                                     "0",
                                     screen,
                                     randr ? "+extension" : "-extension",
                                     "RANDR",
                                     "-nolisten",
                                     "tcp",
                                     "-noreset"};
    if (display >= 0) argv.insert(argv.begin() + 1, ":" + std::to_string(display));
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = 0;
      return false;
    }
    std::string num;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      num.push_back(c);
    }
    close(fds[0]);
    if (num.empty()) {
      stop();
      return false;
    }
    name_ = ":" + num;
    // A test process that exit()s (as Xlib does on an unhandled X error)
    // still takes its servers down.
    static bool once = (running(),  // built first, so it outlives the handler
                        std::atexit([] {
                          for (pid_t p : running()) kill(p, SIGTERM);
                        }),
                        true);
    (void)once;
    running().push_back(pid_);
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    auto& r = running();
    r.erase(std::remove(r.begin(), r.end(), pid_), r.end());
    pid_ = 0;
  }

  const std::string& name() const { return name_; }

 private:
  static std::vector<pid_t>& running() {
    static std::vector<pid_t> pids;
    return pids;
  }
  pid_t pid_ = 0;
  std::string name_;
};

// The test pattern: a 24-bit colour per pixel that differs from its
// neighbours in every channel.
inline uint32_t patternPixel(int x, int y) {
  uint32_t r = uint32_t(x * 7 + y * 13) & 0xFF;
  uint32_t g = uint32_t((x * 3) ^ y) & 0xFF;
  uint32_t b = uint32_t(x + y * 5 + (x >> 8) * 31) & 0xFF;
  return (r << 16) | (g << 8) | b;
}

// A window without decorations over the whole screen, mapped and drawn with
// the pattern.
inline Window coverScreen(::Display* dpy, long eventMask = ExposureMask) {
  int scr = DefaultScreen(dpy);
  int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = eventMask | StructureNotifyMask;
  Window win =
      XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, unsigned(w), unsigned(h), 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(dpy, win);
  XFlush(dpy);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MapNotify && ev.xmap.window == win) return win;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd pf{ConnectionNumber(dpy), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pf, 1, int(left.count())) < 0) {
      // Tests and benchmarks alike: a message and the end rather than a hang.
      std::fprintf(stderr, "coverScreen: the window was not mapped within 10 s\n");
      std::abort();
    }
  }
}

// The pixel value of a 24-bit colour in the given colour masks: each colour
// scaled to the bits of its mask, rounded.
inline unsigned long pixelOf(unsigned long redMask, unsigned long greenMask, unsigned long blueMask,
                             uint32_t rgb) {
  auto put = [](unsigned long mask, uint32_t c) -> unsigned long {
    if (!mask) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long max = mask >> shift;
    return ((c * max + 127) / 255) << shift;
  };
  return put(redMask, (rgb >> 16) & 0xFF) | put(greenMask, (rgb >> 8) & 0xFF) |
         put(blueMask, rgb & 0xFF);
}

// The pixel value of a colour on the screen's default visual.
inline unsigned long screenPixel(::Display* dpy, uint32_t rgb) {
  const Visual* v = DefaultVisual(dpy, DefaultScreen(dpy));
  return pixelOf(v->red_mask, v->green_mask, v->blue_mask, rgb);
}

inline void drawPattern(::Display* dpy, Window win, int w, int h) {
  int scr = DefaultScreen(dpy);
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, scr), unsigned(DefaultDepth(dpy, scr)),
                             ZPixmap, 0, nullptr, unsigned(w), unsigned(h), 32, 0);
  img->data = static_cast<char*>(malloc(size_t(img->bytes_per_line) * size_t(h)));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) XPutPixel(img, x, y, screenPixel(dpy, patternPixel(x, y)));
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XPutImage(dpy, win, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
  XFreeGC(dpy, gc);
  XDestroyImage(img);
  XSync(dpy, False);
}

inline void fillRect(::Display* dpy, Window win, int x, int y, int w, int h, uint32_t rgb) {
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XSetForeground(dpy, gc, screenPixel(dpy, rgb));
  XFillRectangle(dpy, win, gc, x, y, unsigned(w), unsigned(h));
  XFreeGC(dpy, gc);
  XSync(dpy, False);
}

}  // namespace zevrin::testing
