// A deterministic desktop-like picture for the stream benchmarks: a flat
// background, windows with gradient title bars, lines of text-like strokes
// and a photo-like gradient area.
#pragma once

#include <cstdint>

#include "platform/image.h"

namespace zevrin::bench {

inline void fillRect(Image& img, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
  for (int y = y0; y < y1 && y < img.H; y++)
    for (int x = x0; x < x1 && x < img.W; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
}

inline Image desktopPicture(int w, int h) {
  Image img(w, h);
  fillRect(img, 0, 0, w, h, 30, 80, 140);  // wallpaper
  uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  struct Win {
    int x, y, w, h;
  } wins[] = {{60, 40, 1100, 700}, {700, 300, 1100, 700}, {200, 780, 700, 260}};
  for (const auto& wd : wins) {
    fillRect(img, wd.x, wd.y, wd.x + wd.w, wd.y + wd.h, 245, 245, 245);
    for (int y = wd.y; y < wd.y + 30 && y < h; y++)  // title bar gradient
      for (int x = wd.x; x < wd.x + wd.w && x < w; x++) {
        uint8_t* p = img.at(x, y);
        p[0] = static_cast<uint8_t>(40 + (x - wd.x) * 120 / wd.w);
        p[1] = static_cast<uint8_t>(70 + (y - wd.y) * 2);
        p[2] = 200;
      }
    // Lines of text: glyph-sized strokes of dark ink with gaps between words.
    for (int ly = wd.y + 45; ly + 12 < wd.y + wd.h && ly + 12 < h; ly += 18) {
      int x = wd.x + 12;
      while (x < wd.x + wd.w - 20 && x < w - 8) {
        int word = 2 + static_cast<int>(rnd() % 9);
        for (int c = 0; c < word && x < wd.x + wd.w - 20; c++, x += 7) {
          uint32_t bits = rnd();
          for (int s = 0; s < 5; s++) {
            if (bits & (1u << s)) fillRect(img, x + s, ly + 2, x + s + 1, ly + 11, 20, 20, 20);
            if (bits & (1u << (s + 5)))
              fillRect(img, x, ly + 2 + 2 * s, x + 5, ly + 3 + 2 * s, 20, 20, 20);
          }
        }
        x += 6;
      }
    }
  }
  // A photo-like area: smooth two-way gradient.
  for (int y = 820; y < 1040 && y < h; y++)
    for (int x = 1000; x < 1800 && x < w; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>((x - 1000) * 255 / 800);
      p[1] = static_cast<uint8_t>((y - 820) * 255 / 220);
      p[2] = static_cast<uint8_t>(128 + ((x + y) % 64));
    }
  fillRect(img, 0, h - 40, w, h, 20, 20, 30);  // task bar
  return img;
}

}  // namespace zevrin::bench
