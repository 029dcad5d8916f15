/*
 * Turns two pictures of equal size into binary messages for the screen channel. tilePlanner::plan
 * flags the changed tiles with changedTiles, gives them a quality from their recent history and
 * merges neighbours into jobs; encodeTiles compresses the jobs on the pool, and packTiles puts the
 * results into messages. The planner keeps its history by tile position, so one planner serves one
 * picture size and must see the frames in order. splitH264 is the separate path for video and
 * shares only the channel's message format.
 */
#include "stream/tiles.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "stream/jpeg.h"

namespace zevrin {

namespace {

void put16(std::string& s, size_t at, unsigned v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

void append16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}

void append32(std::string& s, uint32_t v) {
  // Low byte first: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string sizeMessage(int w, int h) {
  std::string m(1, static_cast<char>(kMsgSize));
  append16(m, static_cast<unsigned>(w));
  append16(m, static_cast<unsigned>(h));
  return m;
}

void changedTiles(const Image& prev, const Image& cur, bool full, std::vector<uint8_t>& flags) {
  const int w = cur.W, h = cur.H;
  const int cols = tileCols(w), rows = tileRows(h);
  flags.assign(static_cast<size_t>(cols) * static_cast<size_t>(rows), full ? 1 : 0);
  if (full) return;
  const size_t rowBytes = 4 * static_cast<size_t>(w);
  const size_t tileBytes = 4 * kTileSide;
  for (int ty = 0; ty < rows; ty++) {
    uint8_t* f = flags.data() + static_cast<size_t>(ty) * cols;
    const int y1 = std::min(ty * kTileSide + kTileSide, h);
    int pending = cols;  // tiles of this band not known to have changed
    // The band is walked row by row, so that memory is read in order; a
    // tile is left alone from its first differing row on.
    for (int y = ty * kTileSide; y < y1 && pending > 0; y++) {
      const uint8_t* a = prev.row(y);
      const uint8_t* b = cur.row(y);
      // While no tile of the band is flagged, one compare can dismiss a whole row. After the first
      // flag the remaining tiles are compared one by one.
      if (pending == cols && std::memcmp(a, b, rowBytes) == 0) continue;
      for (int tx = 0; tx < cols; tx++) {
        if (f[tx]) continue;
        size_t off = static_cast<size_t>(tx) * tileBytes;
        // The last column may be narrow: at width 100 the second tile starts at byte 256 and has
        // 144 bytes.
        size_t len = std::min(tileBytes, rowBytes - off);
        if (std::memcmp(a + off, b + off, len) != 0) {
          f[tx] = 1;
          pending--;
        }
      }
    }
  }
}

std::vector<job> mergeJobs(int w, int h, const std::vector<int>& quality) {
  const int cols = tileCols(w), rows = tileRows(h);
  std::vector<job> jobs;
  for (int ty = 0; ty < rows; ty++) {
    const int* q = quality.data() + static_cast<size_t>(ty) * cols;
    const int y0 = ty * kTileSide, y1 = std::min(y0 + kTileSide, h);
    int tx = 0;
    while (tx < cols) {
      if (q[tx] == 0) {
        tx++;
        continue;
      }
      const int first = tx;
      tx++;
      while (tx < cols && q[tx] == q[first] && tx - first < kMaxTilesPerJob) tx++;
      // A run that reaches the last column ends at the picture's edge: at width 100, x1 is 100 and
      // not 128.
      const int x1 = tx < cols ? tx * kTileSide : w;
      jobs.push_back(job{rect{first * kTileSide, y0, x1, y1}, q[first]});
    }
  }
  return jobs;
}

tilePlanner::tilePlanner(int w, int h) : w_(w), h_(h) {
  const size_t n = static_cast<size_t>(tileCols(w)) * static_cast<size_t>(tileRows(h));
  ch_.assign(n, 0);
  streak_.assign(n, 0);
  // -1 means that no sharpening is due; from 0 up it counts the unchanged frames since the tile
  // was sent at low quality.
  blurry_.assign(n, -1);
  qual_.assign(n, 0);
}

std::vector<job> tilePlanner::plan(const Image& prev, const Image& cur, bool full, int q, int fps) {
  changedTiles(prev, cur, full, ch_);
  size_t changed = 0;
  for (uint8_t c : ch_) changed += c;
  // More than a quarter of the tiles: of 100, 26 are enough and 25 are not.
  const bool bigChange = !full && 4 * changed > ch_.size();
  // About 0.3 s in frames: fps 30 gives 9, and fps 1 gives 0, which is raised to 1.
  const int refresh = std::max(1, fps * 3 / 10);
  const int low = lowQuality(q);
  for (size_t i = 0; i < ch_.size(); i++) {
    int tq = 0;
    if (ch_[i] && full) {
      streak_[i] = 0;
      tq = q;
      blurry_[i] = -1;
    } else if (ch_[i]) {
      // Held at 255, as the byte would otherwise wrap to 0 and a moving tile would seem to have
      // just started.
      if (streak_[i] < 255) streak_[i]++;
      // A lone first change goes out at full quality; a second one in a row, or a big change, goes
      // low. At q 15 the low quality is also 15, so nothing is lowered.
      if (q > low && (bigChange || streak_[i] >= 2)) {
        tq = low;
        blurry_[i] = 0;
      } else {
        tq = q;
        blurry_[i] = -1;
      }
    } else {
      streak_[i] = 0;
      if (blurry_[i] >= 0) {
        blurry_[i]++;
        if (blurry_[i] >= refresh) {
          tq = q;
          blurry_[i] = -1;
        }
      }
    }
    qual_[i] = tq;
  }
  return mergeJobs(w_, h_, qual_);
}

std::vector<tile> encodeTiles(const Image& img, const std::vector<job>& jobs, WorkerPool& pool) {
  std::vector<tile> tiles(jobs.size());
  // The pool's threads take jobs one at a time as they become free, so that
  // the fastest take the most; the largest jobs go first, so that the last
  // ones to be taken are small and the threads finish close together.
  std::vector<uint32_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const rect &ra = jobs[a].r, &rb = jobs[b].r;
    return ra.w() * ra.h() > rb.w() * rb.h();
  });
  pool.run(jobs.size(), [&](size_t k) {
    // One compressor and one output buffer per worker thread, kept for its life.
    thread_local JpegEncoder enc;
    const size_t i = order[k];
    const job& j = jobs[i];
    // Workers write to different slots of a vector that is already full size, so they need no lock
    // and the jobs' order is kept.
    tiles[i].r = j.r;
    auto out = enc.encode(img, j.r.x0, j.r.y0, j.r.x1, j.r.y1, j.q);
    // If the second try is also too large or fails, data stays empty and packTiles leaves the tile
    // out.
    if (out.ok() && out->size() > kMaxJpegBytes && j.q > kMinTileQuality)
      out = enc.encode(img, j.r.x0, j.r.y0, j.r.x1, j.r.y1, kMinTileQuality);
    if (out.ok() && out->size() <= kMaxJpegBytes) tiles[i].data.assign(out->data(), out->size());
  });
  return tiles;
}

std::vector<std::string> packTiles(const std::vector<tile>& tiles) {
  std::vector<std::string> out;
  std::string msg;
  size_t count = 0;
  auto finish = [&] {
    // The count is known only now, so it overwrites the two zero bytes after the type.
    put16(msg, 1, static_cast<unsigned>(count));
    out.push_back(std::move(msg));
    msg = std::string();
    count = 0;
  };
  for (const tile& t : tiles) {
    if (t.data.empty()) continue;
    // The test of count lets a tile above the pack limit travel in a message of its own.
    if (count > 0 &&
        (msg.size() + kTileHeadBytes + t.data.size() > kPackLimit || count >= kMaxTilesPerMessage))
      finish();
    if (count == 0) {
      msg.reserve(std::min(t.data.size() + 15, kPackLimit));
      msg.push_back(static_cast<char>(kMsgTiles));
      msg.append(2, '\0');
    }
    append16(msg, static_cast<unsigned>(t.r.x0));
    append16(msg, static_cast<unsigned>(t.r.y0));
    append16(msg, static_cast<unsigned>(t.r.w()));
    append16(msg, static_cast<unsigned>(t.r.h()));
    append32(msg, static_cast<uint32_t>(t.data.size()));
    msg.append(t.data);
    count++;
  }
  if (count > 0) finish();
  return out;
}

std::vector<std::string> splitH264(std::string_view unit, bool key) {
  std::vector<std::string> out;
  // A unit of 500000 bytes gives fragments of 204800, 204800 and 90400; an empty unit gives none.
  for (size_t off = 0; off < unit.size(); off += kH264FragmentBytes) {
    const size_t n = std::min(kH264FragmentBytes, unit.size() - off);
    const bool last = off + n == unit.size();
    std::string m;
    m.reserve(2 + n);
    m.push_back(static_cast<char>(kMsgH264));
    // Bit 0 marks a key unit and bit 1 its last fragment, so a key unit in one piece has 3.
    m.push_back(static_cast<char>((key ? 1 : 0) | (last ? 2 : 0)));
    m.append(unit.substr(off, n));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zevrin
