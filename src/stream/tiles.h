// The screen channel's binary messages and the JPEG path: tiles of 64 x 64
// pixels, change detection, a quality per tile (moving areas low, sharpened
// once they stay still), runs of up to eight tiles merged into one JPEG,
// parallel encoding and packing into messages of about 64 KiB.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/image.h"
#include "stream/pool.h"

namespace zevrin {

inline constexpr int tileSide = 64;
inline constexpr int maxTilesPerJob = 8;
inline constexpr int minTileQuality = 15;       // planner and size fallback
inline constexpr size_t maxJpegBytes = 245760;  // 240 KiB
inline constexpr size_t packLimit = 65536;      // bytes per type 2 message
inline constexpr size_t maxTilesPerMessage = 65535;
inline constexpr size_t h264FragmentBytes = 204800;
inline constexpr std::chrono::milliseconds sharpenDelay{300};

// Message types of the screen channel.
inline constexpr uint8_t msgSize = 1;
inline constexpr uint8_t msgTiles = 2;
inline constexpr uint8_t msgH264 = 3;
inline constexpr size_t tileHeadBytes = 12;

// Minimum corner inclusive, maximum exclusive.
struct rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int w() const { return x1 - x0; }
  int h() const { return y1 - y0; }
  bool operator==(const rect&) const = default;
};

struct job {
  rect r;
  int q = 0;
  bool operator==(const job&) const = default;
};

struct tile {
  rect r;
  std::string data;  // JPEG bytes; empty when the rectangle stayed too large
};

// Type 1: the size of the streamed picture.
std::string sizeMessage(int w, int h);

// Tiles per row and per column of a w x h picture.
inline int tileCols(int w) {
  return (w + tileSide - 1) / tileSide;
}
inline int tileRows(int h) {
  return (h + tileSide - 1) / tileSide;
}

// The quality for tiles in motion.
inline int lowQuality(int quality) {
  return quality / 2 > minTileQuality ? quality / 2 : minTileQuality;
}

// One flag per tile (row by row): full, or any of its rows differs byte for
// byte between the two pictures, which have the same size.
void changedTiles(const Image& prev, const Image& cur, bool full, std::vector<uint8_t>& flags);

// Runs of tiles of one row with the same non-zero quality, at most eight
// tiles each, in row order and from left to right.
std::vector<job> mergeJobs(int w, int h, const std::vector<int>& quality);

class tilePlanner {
 public:
  tilePlanner(int w, int h);
  // The rectangles to send for this frame and their qualities.
  std::vector<job> plan(const Image& prev, const Image& cur, bool full, int quality, int fps);

  int width() const { return w; }
  int height() const { return h; }

 private:
  int w, h;
  std::vector<uint8_t> ch;
  std::vector<uint8_t> streak;
  std::vector<int16_t> blurry;
  std::vector<int> qual;  // scratch
};

// One tile per job, in the jobs' order, encoded on the pool's workers.
std::vector<tile> encodeTiles(const Image& img, const std::vector<job>& jobs,
                              workerPool& pool = sharedPool());

// Type 2 messages of the tiles that have data.
std::vector<std::string> packTiles(const std::vector<tile>& tiles);

// Type 3 messages of one access unit.
std::vector<std::string> splitH264(std::string_view unit, bool key);

}  // namespace zevrin
