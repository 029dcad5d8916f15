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

inline constexpr int kTileSide = 64;
inline constexpr int kMaxTilesPerJob = 8;
inline constexpr int kMinTileQuality = 15;       // planner and size fallback
inline constexpr size_t kMaxJpegBytes = 245760;  // 240 KiB
inline constexpr size_t kPackLimit = 65536;      // bytes per type 2 message
inline constexpr size_t kMaxTilesPerMessage = 65535;
inline constexpr size_t kH264FragmentBytes = 204800;
inline constexpr std::chrono::milliseconds kSharpenDelay{300};

// Message types of the screen channel.
inline constexpr uint8_t kMsgSize = 1;
inline constexpr uint8_t kMsgTiles = 2;
inline constexpr uint8_t kMsgH264 = 3;
inline constexpr size_t kTileHeadBytes = 12;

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
  return (w + kTileSide - 1) / kTileSide;
}
inline int tileRows(int h) {
  return (h + kTileSide - 1) / kTileSide;
}

// The quality for tiles in motion.
inline int lowQuality(int quality) {
  return quality / 2 > kMinTileQuality ? quality / 2 : kMinTileQuality;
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

  int width() const { return w_; }
  int height() const { return h_; }

 private:
  int w_, h_;
  std::vector<uint8_t> ch_;
  std::vector<uint8_t> streak_;
  std::vector<int16_t> blurry_;
  std::vector<int> qual_;  // scratch
};

// One tile per job, in the jobs' order, encoded on the pool's workers.
std::vector<tile> encodeTiles(const Image& img, const std::vector<job>& jobs,
                              WorkerPool& pool = sharedPool());

// Type 2 messages of the tiles that have data.
std::vector<std::string> packTiles(const std::vector<tile>& tiles);

// Type 3 messages of one access unit.
std::vector<std::string> splitH264(std::string_view unit, bool key);

}  // namespace zevrin
