// The agent's icon, drawn at any size in any colour: an anti-aliased disc in
// the colour with a white outlined monitor (a hollow screen, a short neck
// and a base) in its middle. Nothing is stored in the program.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/image.h"
#include "ui/tray_state.h"

namespace zevrin::ui {

// A new size x size RGBA picture; the colour's alpha is not used.
Image Draw(int size, Rgba colour);

// The stroke of the monitor's outline at a size: size / 14, rounded, at
// least 1.
int iconStroke(int size);

// The large icon of the agent's windows: the system's large-icon size in
// the one-time support colour.
inline constexpr Rgba kQuickIconColour{240, 103, 37, 255};
inline constexpr int kLargeIconSize = 32;
Image quickIcon();

// The picture as 32-bit ARGB pixels in network byte order (A, R, G, B for
// each pixel, rows top to bottom, not premultiplied), as icon pixmaps on
// the desktop bus carry them.
std::vector<uint8_t> argbPixmap(const Image& img);

}  // namespace zevrin::ui
