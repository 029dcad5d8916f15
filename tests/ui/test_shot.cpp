// Screenshots for the tray tests and the documentation:
//   zevrin-test-shot OUT.png [TITLE]
// writes the top-level window titled TITLE (the whole screen without one)
// as a PNG; exit code 1 when there is no such window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Copies the pixels of a window, or of the root window, into a cairo surface and saves it as a
// PNG. With a title, main asks find for the window, and find compares the title with what titleOf
// reads from _NET_WM_NAME. Pixels are converted one by one through the image's channel masks.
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

// XQueryTree lists children from bottom to top, so walking backwards meets the topmost match
// first. Returns 0 when nothing matches.
Window find(Display* dpy, Window root, const std::string& title) {
  Window r, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &r, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = n; i-- > 0 && !found;) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable &&
        titleOf(dpy, kids[i]) == title)
      found = kids[i];
  }
  if (kids) XFree(kids);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zevrin-test-shot OUT.png [TITLE]\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "zevrin-test-shot: no display\n");
    return 1;
  }
  Window root = DefaultRootWindow(dpy);
  Window w = argc > 2 ? find(dpy, root, argv[2]) : root;
  if (!w) {
    std::fprintf(stderr, "zevrin-test-shot: no window %s\n", argv[2]);
    return 1;
  }
  XWindowAttributes a;
  XGetWindowAttributes(dpy, w, &a);
  XImage* img = XGetImage(dpy, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!img) return 1;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
  unsigned char* dst = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      // Scales one colour channel to 0..255 whatever its width. With mask 0xf800 the shift is 11
      // and max is 31, so a raw 31 becomes 255 and 16 becomes 131.
      auto channel = [&](unsigned long mask) {
        if (!mask) return 0u;
        int shift = __builtin_ctzl(mask);
        unsigned long max = mask >> shift;
        return unsigned(((p & mask) >> shift) * 255 / max);
      };
      // Cairo's RGB24 is a native-endian 32-bit word with red in bits 16 to 23, so the word is
      // built whole and copied.
      uint32_t v = (channel(img->red_mask) << 16) | (channel(img->green_mask) << 8) |
                   channel(img->blue_mask);
      std::memcpy(dst + y * stride + 4 * x, &v, 4);
    }
  // Cairo must be told that the pixels were changed behind its back.
  cairo_surface_mark_dirty(s);
  cairo_status_t st = cairo_surface_write_to_png(s, argv[1]);
  cairo_surface_destroy(s);
  XDestroyImage(img);
  XCloseDisplay(dpy);
  return st == CAIRO_STATUS_SUCCESS ? 0 : 1;
}
