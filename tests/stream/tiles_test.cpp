#include "stream/tiles.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <thread>

#include "stream/scale.h"

namespace zevrin {
namespace {

Image solid(int w, int h, uint8_t v) {
  Image img(w, h);
  std::fill(img.pix.begin(), img.pix.end(), v);
  return img;
}

// Marks tile (tx, ty) as changed by touching one byte in its last row and column.
void touch(Image& img, int tx, int ty) {
  int x = std::min(tx * 64 + 63, img.W - 1), y = std::min(ty * 64 + 63, img.H - 1);
  img.at(x, y)[3] ^= 1;
}

std::vector<rect> rects(const std::vector<job>& jobs) {
  std::vector<rect> r;
  for (const auto& j : jobs) r.push_back(j.r);
  return r;
}

TEST(TileGeometry, FullFrameOf1366x768) {
  Image a = solid(1366, 768, 0);
  tilePlanner p(1366, 768);
  EXPECT_EQ(tileCols(1366), 22);
  EXPECT_EQ(tileRows(768), 12);
  auto jobs = p.plan(a, a, true, 70, 15);
  ASSERT_EQ(jobs.size(), 12u * 3);
  for (int row = 0; row < 12; row++) {
    int y0 = row * 64;
    EXPECT_EQ(jobs[3 * row].r, (rect{0, y0, 512, y0 + 64}));
    EXPECT_EQ(jobs[3 * row + 1].r, (rect{512, y0, 1024, y0 + 64}));
    EXPECT_EQ(jobs[3 * row + 2].r, (rect{1024, y0, 1366, y0 + 64}));  // 5 full tiles + 22 px
  }
  for (const auto& j : jobs) EXPECT_EQ(j.q, 70);
}

TEST(TileGeometry, FullFrameOf1920x1080) {
  Image a = solid(1920, 1080, 0);
  tilePlanner p(1920, 1080);
  auto jobs = p.plan(a, a, true, 50, 30);
  ASSERT_EQ(jobs.size(), 17u * 4);
  const int xs[] = {0, 512, 1024, 1536, 1920};
  for (int row = 0; row < 17; row++)
    for (int k = 0; k < 4; k++) {
      int y1 = row == 16 ? 1080 : row * 64 + 64;
      EXPECT_EQ(jobs[4 * row + k].r, (rect{xs[k], row * 64, xs[k + 1], y1}));
    }
  EXPECT_EQ(jobs.back().r.h(), 56);
}

TEST(MergeJobs, RunsEndAtQualityChangesGapsAndEightTiles) {
  // One row of 12 tiles, 700 px wide (last tile 60 px).
  std::vector<int> q = {70, 35, 35, 0, 70, 70, 70, 70, 70, 70, 70, 70};
  auto jobs = mergeJobs(700, 40, q);
  std::vector<job> want = {
      {{0, 0, 64, 40}, 70},
      {{64, 0, 192, 40}, 35},
      {{256, 0, 700, 40}, 70},  // 8 tiles reach the row's end
  };
  EXPECT_EQ(jobs, want);
  q = {70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 0, 0};
  EXPECT_EQ(rects(mergeJobs(700, 40, q)), (std::vector<rect>{{0, 0, 512, 40}, {512, 0, 640, 40}}));
  EXPECT_TRUE(mergeJobs(700, 40, std::vector<int>(12, 0)).empty());
}

TEST(ChangedTiles, ComparesEveryByteOfTheTileAndIgnoresRowPadding) {
  Image a = solid(130, 70, 9), b = a;  // 3 x 2 tiles, last column 2 px, last row 6 px
  std::vector<uint8_t> f;
  changedTiles(a, b, false, f);
  EXPECT_EQ(f, (std::vector<uint8_t>(6, 0)));
  changedTiles(a, b, true, f);
  EXPECT_EQ(f, (std::vector<uint8_t>(6, 1)));
  b.at(129, 69)[3] = 0;  // last byte of the picture
  b.at(64, 0)[0] = 1;    // first byte of tile 1
  b.at(63, 63)[3] = 0;   // last byte of tile 0
  changedTiles(a, b, false, f);
  EXPECT_EQ(f, (std::vector<uint8_t>{1, 1, 0, 0, 0, 1}));

  // Pictures with a stride wider than their rows: padding is not compared.
  Image p, q;
  for (Image* i : {&p, &q}) {
    i->W = 70;
    i->H = 10;
    i->stride = 4 * 70 + 64;
    i->pix.assign(static_cast<size_t>(i->stride) * 10, 5);
  }
  q.row(3)[4 * 70 + 7] = 6;
  changedTiles(p, q, false, f);
  EXPECT_EQ(f, (std::vector<uint8_t>{0, 0}));
  q.row(9)[4 * 69] = 6;
  changedTiles(p, q, false, f);
  EXPECT_EQ(f, (std::vector<uint8_t>{0, 1}));
}

TEST(LowQuality, HalfButNotBelowFifteen) {
  const std::pair<int, int> cases[] = {{10, 15}, {15, 15}, {20, 15}, {25, 15},
                                       {31, 15}, {32, 16}, {70, 35}, {90, 45}};
  for (auto [q, low] : cases) EXPECT_EQ(lowQuality(q), low) << q;
}

// Qualities that the planner gives tile 0 of a 4 x 4-tile picture over a
// sequence of frames, where changes[i] says whether tile 0 changes in frame i.
std::vector<int> sequence(int q, int fps, const std::vector<bool>& changes) {
  Image prev = solid(256, 256, 0), cur = prev;
  tilePlanner p(256, 256);
  std::vector<int> out;
  for (bool c : changes) {
    if (c) touch(cur, 0, 0);
    auto jobs = p.plan(prev, cur, false, q, fps);
    int got = 0;
    for (const auto& j : jobs) {
      EXPECT_EQ(j.r, (rect{0, 0, 64, 64}));
      got = j.q;
    }
    out.push_back(got);
    prev = cur;
  }
  return out;
}

TEST(Planner, SingleChangeIsSentSharpOnce) {
  EXPECT_EQ(sequence(70, 15, {true, false, false, false, false, false}),
            (std::vector<int>{70, 0, 0, 0, 0, 0}));
}

TEST(Planner, ContinuedChangeGoesLowThenSharpensAfterRefreshFrames) {
  // fps 15: refresh = 4 still frames.
  EXPECT_EQ(sequence(70, 15, {true, true, true, false, false, false, false, false}),
            (std::vector<int>{70, 35, 35, 0, 0, 0, 70, 0}));
  // fps 30: 9 still frames; fps 60: 18.
  auto s30 =
      sequence(70, 30, {true, true, false, false, false, false, false, false, false, false, false});
  EXPECT_EQ(s30, (std::vector<int>{70, 35, 0, 0, 0, 0, 0, 0, 0, 0, 70}));
  std::vector<bool> ch60(2 + 18, false);
  ch60[0] = ch60[1] = true;
  auto s60 = sequence(70, 60, ch60);
  EXPECT_EQ(s60[1], 35);
  EXPECT_EQ(s60[18], 0);
  EXPECT_EQ(s60[19], 70);
  // A change during the wait starts it again.
  EXPECT_EQ(sequence(70, 15, {true, true, false, false, true, true, false, false, false, false}),
            (std::vector<int>{70, 35, 0, 0, 70, 35, 0, 0, 0, 70}));
}

TEST(Planner, SlowFrameRatesSharpenOnTheFirstStillFrame) {
  for (int fps : {1, 2, 3})
    EXPECT_EQ(sequence(60, fps, {true, true, false, false}), (std::vector<int>{60, 30, 60, 0}))
        << fps;
  EXPECT_EQ(sequence(60, 4, {true, true, false, false}), (std::vector<int>{60, 30, 60, 0}));
  EXPECT_EQ(sequence(60, 7, {true, true, false, false}), (std::vector<int>{60, 30, 0, 60}));
}

TEST(Planner, LowQualitiesNeverGoLower) {
  EXPECT_EQ(sequence(15, 15, {true, true, true, false, false, false, false, false}),
            (std::vector<int>{15, 15, 15, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sequence(16, 15, {true, true}), (std::vector<int>{16, 15}));
}

TEST(Planner, BigChangeIsSentLowAtOnceAndFullResetsPendingSharpening) {
  Image prev = solid(256, 256, 0), cur = prev;  // 16 tiles
  tilePlanner p(256, 256);
  for (int t = 0; t < 5; t++) touch(cur, t % 4, t / 4);  // 5 of 16: more than a quarter
  auto jobs = p.plan(prev, cur, false, 80, 15);
  EXPECT_EQ(jobs, (std::vector<job>{{{0, 0, 256, 64}, 40}, {{0, 64, 64, 128}, 40}}));
  prev = cur;
  touch(cur, 0, 0);
  touch(cur, 1, 0);
  touch(cur, 2, 0);
  touch(cur, 3, 0);  // exactly a quarter, but a second change: still low
  jobs = p.plan(prev, cur, false, 80, 15);
  EXPECT_EQ(jobs, (std::vector<job>{{{0, 0, 256, 64}, 40}}));
  prev = cur;
  touch(cur, 3, 3);  // one new change next to nothing: sharp
  jobs = p.plan(prev, cur, false, 80, 15);
  EXPECT_EQ(jobs, (std::vector<job>{{{192, 192, 256, 256}, 80}}));
  // A full frame sends everything sharp and cancels the pending sharpening.
  prev = cur;
  jobs = p.plan(prev, cur, true, 80, 15);
  EXPECT_EQ(jobs.size(), 4u);
  for (int i = 0; i < 8; i++) EXPECT_TRUE(p.plan(prev, cur, false, 80, 15).empty());
}

TEST(Planner, NeighboursWithDifferentQualitiesAreTwoJobs) {
  // Tile 0 keeps moving (low), tile 1 changes for the first time (sharp).
  Image wprev = solid(1024, 64, 0), wcur = wprev;  // 16 tiles
  tilePlanner w(1024, 64);
  touch(wcur, 0, 0);
  w.plan(wprev, wcur, false, 70, 15);
  wprev = wcur;
  touch(wcur, 0, 0);
  touch(wcur, 1, 0);
  auto jobs = w.plan(wprev, wcur, false, 70, 15);
  EXPECT_EQ(jobs, (std::vector<job>{{{0, 0, 64, 64}, 35}, {{64, 0, 128, 64}, 70}}));
}

Image noise(int w, int h, uint32_t seed) {
  Image img(w, h);
  std::mt19937 rng(seed);
  for (auto& b : img.pix) b = static_cast<uint8_t>(rng());
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) img.at(x, y)[3] = 255;
  return img;
}

std::pair<int, int> jpegSize(const std::string& data) {
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  int rc = tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               &w, &h, &sub, &cs);
  tjDestroy(d);
  EXPECT_EQ(rc, 0);
  return {w, h};
}

TEST(EncodeTiles, OneBaselineJpegPerJobInOrder) {
  Image img = noise(1366, 200, 1);
  tilePlanner p(1366, 200);
  auto jobs = p.plan(img, img, true, 70, 15);
  WorkerPool pool(3);
  auto tiles = encodeTiles(img, jobs, pool);
  ASSERT_EQ(tiles.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); i++) {
    EXPECT_EQ(tiles[i].r, jobs[i].r);
    ASSERT_FALSE(tiles[i].data.empty());
    EXPECT_EQ(jpegSize(tiles[i].data), (std::pair<int, int>{jobs[i].r.w(), jobs[i].r.h()}));
    // Start of image, then no progressive frame header (SOF2).
    EXPECT_EQ(tiles[i].data.substr(0, 2), "\xff\xd8");
    EXPECT_EQ(tiles[i].data.find("\xff\xc2"), std::string::npos);
  }
  // The JPEG is made from the rectangle itself: a solid tile decodes to its colour.
  Image flat = solid(300, 100, 200);
  auto one = encodeTiles(flat, {job{{256, 64, 300, 100}, 90}}, pool);
  ASSERT_EQ(one.size(), 1u);
  tjhandle d = tjInitDecompress();
  std::vector<uint8_t> rgb(44 * 36 * 3);
  ASSERT_EQ(tjDecompress2(d, reinterpret_cast<const unsigned char*>(one[0].data.data()),
                          one[0].data.size(), rgb.data(), 44, 0, 36, TJPF_RGB, 0),
            0);
  tjDestroy(d);
  for (uint8_t v : rgb) EXPECT_NEAR(v, 200, 2);
}

TEST(EncodeTiles, TooLargeFallsBackToLowestQualityOrIsDropped) {
  Image img = noise(1024, 512, 2);
  std::vector<job> jobs = {{{0, 0, 1024, 512}, 100}, {{0, 0, 64, 64}, 100}};
  auto tiles = encodeTiles(img, jobs);
  // At quality 100 the noise is far above 240 KiB; at 15 it is not.
  ASSERT_FALSE(tiles[0].data.empty());
  EXPECT_LE(tiles[0].data.size(), kMaxJpegBytes);
  EXPECT_FALSE(tiles[1].data.empty());
  Image huge = noise(2048, 1024, 3);
  tiles = encodeTiles(huge, {{{0, 0, 2048, 1024}, 100}, {{0, 0, 2048, 1024}, 15}});
  EXPECT_TRUE(tiles[0].data.empty());
  EXPECT_TRUE(tiles[1].data.empty());
}

uint32_t le(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

TEST(PackTiles, SplitsAt64KiB) {
  auto mk = [](int x, size_t n) { return tile{{x, 2, x + 3, 6}, std::string(n, 'j')}; };
  // 3 + (12 + a) + (12 + b) == 65536 fits in one message.
  size_t a = 30000, b = 65536 - 3 - 24 - a;
  auto msgs = packTiles({mk(0, a), tile{{9, 9, 10, 10}, ""}, mk(64, b)});
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].size(), 65536u);
  EXPECT_EQ(msgs[0][0], 2);
  EXPECT_EQ(le(msgs[0], 1, 2), 2u);
  EXPECT_EQ(le(msgs[0], 3, 2), 0u);
  EXPECT_EQ(le(msgs[0], 5, 2), 2u);
  EXPECT_EQ(le(msgs[0], 7, 2), 3u);
  EXPECT_EQ(le(msgs[0], 9, 2), 4u);
  EXPECT_EQ(le(msgs[0], 11, 4), a);
  EXPECT_EQ(le(msgs[0], 15 + a, 2), 64u);

  // One byte more: the second tile opens a new message counting only itself.
  msgs = packTiles({mk(0, a), mk(64, b + 1), mk(128, 5)});
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(le(msgs[0], 1, 2), 1u);
  EXPECT_EQ(msgs[0].size(), 15 + a);
  EXPECT_EQ(le(msgs[1], 1, 2), 2u);
  EXPECT_EQ(le(msgs[1], 3, 2), 64u);
  EXPECT_EQ(msgs[1].size(), 3 + 12 + b + 1 + 12 + 5);

  // A tile above the limit goes alone.
  msgs = packTiles({mk(0, 10), mk(64, 70000), mk(128, 10)});
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].size(), 15u + 70000);
  EXPECT_TRUE(packTiles({tile{{0, 0, 1, 1}, ""}}).empty());
}

TEST(SplitH264, FragmentsOf204800Bytes) {
  std::string unit(204800, 'u');
  auto m = splitH264(unit, true);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].substr(0, 2), std::string("\x03\x03"));
  EXPECT_EQ(m[0].size(), 204802u);
  unit += 'v';
  m = splitH264(unit, false);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].substr(0, 2), std::string("\x03\x00", 2));
  EXPECT_EQ(m[0].size(), 204802u);
  EXPECT_EQ(m[1], std::string("\x03\x02v"));
  m = splitH264(std::string(3 * 204800 + 7, 'k'), true);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[2][1], 1);
  EXPECT_EQ(m[3][1], 3);
  EXPECT_EQ(m[3].size(), 9u);
}

TEST(SizeMessage, LittleEndian) {
  EXPECT_EQ(sizeMessage(1920, 1080), std::string("\x01\x80\x07\x38\x04", 5));
}

TEST(OutputSize, ViewportRules) {
  struct C {
    int64_t w, h, mw, mh, ow, oh;
  } cases[] = {
      {1920, 1080, 960, 540, 960, 540},      // half
      {1920, 1080, 1800, 1000, 1920, 1080},  // 0.926: full size
      {1920, 1080, 100, 100, 480, 270},      // bounded at a quarter
      {1920, 1080, 0, 540, 1920, 1080},      // no limit
      {1920, 1080, 3840, 2160, 1920, 1080},  // never enlarged
      {1920, 1080, 1728, 2000, 1728, 972},   // exactly 0.9 is reduced
      {1366, 768, 1000, 1000, 1000, 562},    // 0.732: 999.99 + 0.5, 562.2 + 0.5
      {3, 3, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outputSize(c.w, c.h, c.mw, c.mh), (std::pair<int64_t, int64_t>{c.ow, c.oh}))
        << c.w << "x" << c.h << " in " << c.mw << "x" << c.mh;
  }
}

TEST(PictureToDisplay, CentreOfTheStreamedPixelAndNothingOutsideThePicture) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct C {
    int64_t v, full, out, want;
  } cases[] = {
      {0, 1280, 640, 1},  // half: the centre of the first pixel
      {639, 1280, 640, 1279},
      {0, 1920, 480, 2},  // a quarter
      {479, 1920, 480, 1918},
      {5, 1366, 1000, 7},      // 1366 * 11 / 2000 = 7.5
      {-1, 1280, 640, 1},      // left of the picture: its first pixel
      {640, 1280, 640, 1279},  // right of it: its last pixel
      {kMin, 1280, 640, 1},
      {kMax, 1280, 640, 1279},
      // Sides far beyond any monitor: no overflow on the way.
      {kMax, kMax, 1, kMax / 2},
      {kMax, kMax, 3, 7686143364045646505},  // kMax * 5 / 6
      {kMin, int64_t{1} << 40, 7, 78536544841},
      {kMax, 2, kMax, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pictureToDisplay(c.v, c.full, c.out), c.want)
        << c.v << " of " << c.out << " on " << c.full;
}

TEST(Downscale, BoxAverages) {
  Image src(5, 3);
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 5; x++) {
      uint8_t* p = src.at(x, y);
      p[0] = static_cast<uint8_t>(10 * x + y);
      p[1] = static_cast<uint8_t>(100 + x);
      p[2] = static_cast<uint8_t>(y * 50);
      p[3] = 0;
    }
  Image out(2, 2);
  WorkerPool pool(2);
  downscale(out, src, pool);
  // Columns [0,2) and [2,5); rows [0,1) and [1,3).
  auto avg = [&](int x0, int x1, int y0, int y1, int ch) {
    int s = 0, n = 0;
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++, n++) s += src.at(x, y)[ch];
    return s / n;
  };
  EXPECT_EQ(out.at(0, 0)[0], avg(0, 2, 0, 1, 0));
  EXPECT_EQ(out.at(1, 0)[0], avg(2, 5, 0, 1, 0));
  EXPECT_EQ(out.at(0, 1)[0], avg(0, 2, 1, 3, 0));
  EXPECT_EQ(out.at(1, 1)[0], avg(2, 5, 1, 3, 0));
  EXPECT_EQ(out.at(1, 1)[1], avg(2, 5, 1, 3, 1));
  EXPECT_EQ(out.at(1, 1)[2], avg(2, 5, 1, 3, 2));
  EXPECT_EQ(out.at(1, 1)[3], 255);

  // The rows are split among workers; any number of them gives the same picture.
  Image big = noise(1920, 1080, 4), a(960, 540), b(960, 540);
  WorkerPool one(1), many(7);
  downscale(a, big, one);
  downscale(b, big, many);
  EXPECT_EQ(a.pix, b.pix);
}

TEST(WorkerPool, RunsEachShareOnceAndServesConcurrentCallers) {
  WorkerPool pool(4);
  for (int round = 0; round < 50; round++) {
    std::vector<std::atomic<int>> hits(4);
    pool.run(round % 5, [&](size_t i) { hits[i]++; });
    for (int i = 0; i < 4; i++) EXPECT_EQ(hits[i].load(), i < round % 5 ? 1 : 0);
  }
  std::atomic<int> total{0};
  std::thread t1([&] {
    for (int i = 0; i < 200; i++) pool.run(4, [&](size_t) { total++; });
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; i++) pool.run(2, [&](size_t) { total++; });
  });
  t1.join();
  t2.join();
  EXPECT_EQ(total.load(), 200 * 6);
}

TEST(WorkerPool, BatchesBackToBackAndAfterPausesRunEveryShareOnce) {
  // Back to back the workers spin between batches; after a pause longer
  // than their spin they sleep and are woken. Both must see every batch.
  WorkerPool pool(4);
  for (int round = 0; round < 300; round++) {
    std::vector<std::atomic<int>> hits(4);
    const size_t k = 1 + round % 4;
    pool.run(k, [&](size_t i) {
      hits[i]++;
      if (i == 1 && round % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    });
    for (size_t i = 0; i < 4; i++) ASSERT_EQ(hits[i].load(), i < k ? 1 : 0) << round;
    if (round % 10 == 9) std::this_thread::sleep_for(WorkerPool::kSpinTime * 2);
  }
}

TEST(WorkerPool, MorePiecesThanThreadsRunOnceEach) {
  WorkerPool pool(3);
  for (int round = 0; round < 50; round++) {
    std::vector<std::atomic<int>> hits(100);
    pool.run(hits.size(), [&](size_t i) { hits[i]++; });
    for (size_t i = 0; i < hits.size(); i++) ASSERT_EQ(hits[i].load(), 1) << round << " " << i;
  }
}

TEST(WorkerPool, DefaultSizeIsTheUsableProcessors) {
  EXPECT_GE(usableProcessors(), 1u);
  EXPECT_LE(usableProcessors(), std::max(1u, std::thread::hardware_concurrency()));
  WorkerPool pool;
  EXPECT_EQ(pool.size(), usableProcessors());
}

TEST(EncodeTiles, MixedSizesComeBackInTheJobsOrder) {
  // Jobs are taken largest first, but the tiles keep the jobs' order.
  Image img = noise(1024, 256, 3);
  std::vector<job> jobs = {{{0, 0, 64, 64}, 70},
                           {{0, 64, 512, 128}, 60},
                           {{512, 64, 640, 128}, 50},
                           {{0, 128, 1024, 192}, 40},
                           {{64, 0, 100, 20}, 30}};
  WorkerPool pool(3);
  for (int round = 0; round < 3; round++) {
    auto tiles = encodeTiles(img, jobs, pool);
    ASSERT_EQ(tiles.size(), jobs.size());
    for (size_t i = 0; i < jobs.size(); i++) {
      EXPECT_EQ(tiles[i].r, jobs[i].r);
      EXPECT_EQ(jpegSize(tiles[i].data), (std::pair<int, int>{jobs[i].r.w(), jobs[i].r.h()}));
    }
  }
}

}  // namespace
}  // namespace zevrin
