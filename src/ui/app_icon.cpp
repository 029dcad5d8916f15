/*
 * Draws a disc with a white screen, neck and base on it, testing each pixel's centre against
 * shapes scaled from the size, and repacks images with alpha first.
 */
#include "ui/app_icon.h"

#include <algorithm>
#include <cmath>

namespace zevrin::ui {

int iconStroke(int size) {
  // Rounds to nearest but never below 1: 16 gives 1, 32 gives 2, 64 gives 5.
  return std::max(1, static_cast<int>(std::lround(size / 14.0)));
}

Image Draw(int size, Rgba colour) {
  Image img(size, size);  // all transparent black
  const double s = size;
  const double stroke = iconStroke(size);
  const double c = s / 2, radius = s / 2 - 0.5;
  const double x0 = 0.24 * s, x1 = 0.76 * s, y0 = 0.27 * s, y1 = 0.62 * s;
  const double yn = y1 + 0.08 * s;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // Alpha fades over one pixel at the rim. At size 32 the radius is 15.5, so distance 15 gives
      // 1, 15.5 gives 0.5 and 16 gives 0.
      const double cover = std::clamp(radius - std::hypot(px - c, py - c) + 0.5, 0.0, 1.0);
      if (cover == 0) continue;
      const bool outer = x0 <= px && px <= x1 && y0 <= py && py <= y1;
      const bool inner =
          x0 + stroke <= px && px <= x1 - stroke && y0 + stroke <= py && py <= y1 - stroke;
      const bool frame = outer && !inner;
      // Open upper and closed lower bounds stack neck and base under the screen without overlap.
      const bool neck = std::abs(px - c) <= stroke / 2 + 0.5 && y1 < py && py <= yn;
      const bool base = std::abs(px - c) <= 0.14 * s && yn < py && py <= yn + stroke;
      const bool white = frame || neck || base;
      uint8_t* p = img.at(x, y);
      p[0] = white ? 255 : colour.R;
      p[1] = white ? 255 : colour.G;
      p[2] = white ? 255 : colour.B;
      // Only alpha carries the coverage; the colour bytes are not multiplied by it.
      p[3] = static_cast<uint8_t>(255 * cover);
    }
  }
  return img;
}

Image quickIcon() {
  return Draw(kLargeIconSize, kQuickIconColour);
}

std::vector<uint8_t> argbPixmap(const Image& img) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(img.W) * static_cast<size_t>(img.H) * 4);
  for (int y = 0; y < img.H; ++y) {
    for (int x = 0; x < img.W; ++x) {
      // Writing single bytes keeps the A, R, G, B order the same on any machine.
      const uint8_t* p = img.at(x, y);
      out.insert(out.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  return out;
}

}  // namespace zevrin::ui
