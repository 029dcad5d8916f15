/*
 * Copies a picture row by row into a new pixbuf, because GDK chooses the row stride and it need
 * not equal width times four; a failed allocation gives null.
 */
#include "ui/linux/pixbuf.h"

#include <cstring>

namespace zevrin::ui {

GdkPixbuf* pixbufFromImage(const Image& img) {
  if (img.W <= 0 || img.H <= 0) return nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, img.W, img.H);
  if (!pb) return nullptr;
  guchar* dst = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < img.H; ++y)
    std::memcpy(dst + static_cast<size_t>(y) * static_cast<size_t>(stride), img.row(y),
                static_cast<size_t>(img.W) * 4);
  return pb;
}

}  // namespace zevrin::ui
