#include "stream/h264_encoder.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/strings.h"
#include "fake_openh264.h"
#include "stream/openh264_library.h"
#include "stream/pool.h"
#include "stream/video.h"
#include "support/expect_ok.h"

namespace zevrin {
namespace {

// A desktop-like picture: a wallpaper gradient, a window with lines of dark
// strokes, coloured blocks and a smooth photo-like area.
Image desktop(int w, int h) {
  Image img(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(30 + 60 * x / w);
      p[1] = static_cast<uint8_t>(80 + 40 * y / h);
      p[2] = 140;
      p[3] = 255;
    }
  auto fill = [&](int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = std::max(y0, 0); y < std::min(y1, h); y++)
      for (int x = std::max(x0, 0); x < std::min(x1, w); x++) {
        uint8_t* p = img.at(x, y);
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
  };
  fill(w / 10, h / 10, w * 7 / 10, h * 8 / 10, 245, 245, 245);
  std::mt19937 rnd(7);
  for (int y = h / 10 + 20; y + 10 < h * 8 / 10; y += 16)
    for (int x = w / 10 + 10; x + 6 < w * 7 / 10; x += 7)
      if (rnd() % 5 != 0) fill(x, y, x + 2 + static_cast<int>(rnd() % 4), y + 9, 20, 20, 20);
  const int bx = w * 3 / 4 & ~1, by = h / 8 & ~1;  // on the 2 x 2 grid of the chroma
  fill(bx, by, bx + 64, by + 64, 220, 40, 40);
  fill(bx, by + 80, bx + 64, by + 144, 40, 160, 60);
  return img;
}

// A dark block of 32 x 32 at (x, y), as a small change between pictures.
void mark(Image& img, int x, int y) {
  for (int yy = y; yy < y + 32; yy++)
    for (int xx = x; xx < x + 32; xx++) {
      uint8_t* p = img.at(xx, yy);
      p[0] = 10;
      p[1] = 90;
      p[2] = 200;
    }
}

// NAL units of the type in Annex B bytes.
int countNAL(const std::string& b, int type) {
  int n = 0;
  for (size_t i = 0; i + 3 < b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      n += (static_cast<uint8_t>(b[i + 3]) & 0x1f) == type;
      i += 3;
    }
  return n;
}

// openh264's decoder, with the picture turned back into RGB by the inverse of
// BT.709 in limited range.
class Decoder {
 public:
  Decoder() {
    WelsCreateDecoder(&d_);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    d_->Initialize(&p);
  }
  ~Decoder() {
    d_->Uninitialize();
    WelsDestroyDecoder(d_);
  }
  // The picture of one access unit; false when the decoder gave none at once.
  // With sizeOnly, out gets the size and no pixels.
  bool decode(const std::string& unit, Image& out, bool sizeOnly = false) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    const int st = d_->DecodeFrameNoDelay(reinterpret_cast<const unsigned char*>(unit.data()),
                                          static_cast<int>(unit.size()), planes, &info);
    if (st != 0 || info.iBufferStatus != 1) return false;
    const auto& sb = info.UsrData.sSystemBuffer;
    if (sizeOnly) {
      out.W = sb.iWidth;
      out.H = sb.iHeight;
      return true;
    }
    out.resize(sb.iWidth, sb.iHeight);
    for (int y = 0; y < sb.iHeight; y++)
      for (int x = 0; x < sb.iWidth; x++) {
        const double e = (planes[0][y * sb.iStride[0] + x] - 16) / 219.0;
        const double pb = (planes[1][(y / 2) * sb.iStride[1] + x / 2] - 128) / 224.0;
        const double pr = (planes[2][(y / 2) * sb.iStride[1] + x / 2] - 128) / 224.0;
        const double r = e + 2 * (1 - 0.2126) * pr, b = e + 2 * (1 - 0.0722) * pb;
        const double g = (e - 0.2126 * r - 0.0722 * b) / 0.7152;
        uint8_t* p = out.at(x, y);
        p[0] = static_cast<uint8_t>(std::clamp(std::lround(255 * r), 0L, 255L));
        p[1] = static_cast<uint8_t>(std::clamp(std::lround(255 * g), 0L, 255L));
        p[2] = static_cast<uint8_t>(std::clamp(std::lround(255 * b), 0L, 255L));
        p[3] = 255;
      }
    return true;
  }

 private:
  ISVCDecoder* d_ = nullptr;
};

// How far a decoded picture is from the top-left part of the source: the
// mean absolute difference over all channels, and the share of channel
// values that are more than 24 steps off.
struct Distance {
  double mean, far;
};

Distance compare(const Image& decoded, const Image& src) {
  double sum = 0, far = 0;
  for (int y = 0; y < decoded.H; y++)
    for (int x = 0; x < decoded.W; x++)
      for (int c = 0; c < 3; c++) {
        const int d = std::abs(decoded.at(x, y)[c] - src.at(x, y)[c]);
        sum += d;
        far += d > 24;
      }
  const double n = 3.0 * decoded.W * decoded.H;
  return {sum / n, far / n};
}

std::unique_ptr<videoEncoder> make(int64_t w, int64_t h, int64_t fps, int64_t q) {
  auto e = newVideoEncoder(w, h, fps, q);
  EXPECT_OK(e);
  return e.ok() ? std::move(*e) : nullptr;
}

// An odd-sized screen: the encoder takes the even part, every unit decodes
// at once to a picture close to the source, key pictures come exactly when
// asked and each carries its own parameter sets. Close means, at quality 90:
// a mean difference below 1.5 steps per channel (a colour matrix other than
// BT.709 gives about 2.3) and fewer than 0.5 % of the values more than 24
// steps off (ringing and colour along sharp edges).
TEST(H264Encoder, StreamDecodesToTheSourceWithKeyFramesOnRequest) {
  Image img = desktop(641, 361);
  auto enc = make(641, 361, 30, 90);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->Size(), (std::pair<int, int>{640, 360}));
  Decoder dec;
  for (int f = 0; f < 20; f++) {
    const bool ask = f == 0 || f == 11;
    if (f > 0) mark(img, 20 + 18 * f, 300);  // a little more changes every picture
    auto out = enc->Encode(img, ask);
    ASSERT_OK(out);
    EXPECT_EQ(out->key, ask) << "picture " << f;
    EXPECT_EQ(countNAL(out->bytes, 7), ask ? 1 : 0) << "picture " << f;
    EXPECT_EQ(countNAL(out->bytes, 5) > 0, ask) << "picture " << f;
    Image pic;
    ASSERT_TRUE(dec.decode(out->bytes, pic)) << "picture " << f;
    ASSERT_EQ(pic.W, 640);
    ASSERT_EQ(pic.H, 360);
    const Distance d = compare(pic, img);
    EXPECT_LT(d.mean, 1.5) << "picture " << f;
    EXPECT_LT(d.far, 0.005) << "picture " << f;
  }
}

// A large picture is coded in slices of its own threads (four at 1920 x
// 1080, fewer where the process may use fewer processors); the pictures
// still decode at once to the source, and a change of one block costs a
// small unit.
TEST(H264Encoder, LargePicturesInSlicesDecodeToTheSource) {
  Image img = desktop(1920, 1080);
  auto enc = make(1920, 1080, 30, 90);
  ASSERT_NE(enc, nullptr);
  const int slices = static_cast<int>(std::min<size_t>(4, usableProcessors()));
  Decoder dec;
  auto k = enc->Encode(img, true);
  ASSERT_OK(k);
  EXPECT_EQ(countNAL(k->bytes, 5), slices);
  Image pic;
  ASSERT_TRUE(dec.decode(k->bytes, pic));
  Distance d = compare(pic, img);
  EXPECT_LT(d.mean, 1.5);
  EXPECT_LT(d.far, 0.005);
  mark(img, 900, 500);
  auto p = enc->Encode(img, false);
  ASSERT_OK(p);
  EXPECT_FALSE(p->key);
  EXPECT_EQ(countNAL(p->bytes, 1), slices);
  EXPECT_LT(p->bytes.size(), k->bytes.size() / 20) << k->bytes.size();
  ASSERT_TRUE(dec.decode(p->bytes, pic));
  d = compare(pic, img);
  EXPECT_LT(d.mean, 1.5);
  EXPECT_LT(d.far, 0.005);
}

struct SizeCase {
  int64_t w, h;
  std::string want;  // "WxH" of the encoder, or the error
};

// Odd sizes are rounded down; the limits apply to the rounded size.
TEST(H264Encoder, SizesAndLimits) {
  const SizeCase cases[] = {
      {1365, 767, "1364x766"},
      {64, 64, "64x64"},
      {65, 65, "64x64"},
      {4096, 2304, "4096x2304"},
      {4097, 2305, "4096x2304"},
      {4098, 2304, "H.264: veličina 4098x2304 nije podržana"},
      {4096, 2306, "H.264: veličina 4096x2306 nije podržana"},
      {62, 100, "H.264: veličina 62x100 nije podržana"},
      {100, 63, "H.264: veličina 100x62 nije podržana"},
      {0, 0, "H.264: veličina 0x0 nije podržana"},
  };
  for (const auto& c : cases) {
    auto e = newVideoEncoder(c.w, c.h, 30, 70);
    if (!e.ok()) {
      EXPECT_EQ(e.error().text(), c.want) << c.w << "x" << c.h;
      continue;
    }
    auto [w, h] = (*e)->Size();
    EXPECT_EQ(sprintf("%dx%d", w, h), c.want);
    if (c.w != 4096 || c.h != 2304) continue;
    // The largest size really encodes.
    auto out = (*e)->Encode(Image(4096, 2304), true);
    ASSERT_OK(out);
    Image pic;
    Decoder dec;
    ASSERT_TRUE(dec.decode(out->bytes, pic, true));
    EXPECT_EQ(pic.W, 4096);
    EXPECT_EQ(pic.H, 2304);
  }
}

// The quality sets the quantiser: lower quality, fewer bytes and a rougher
// picture; a change during the stream acts like the same quality from the
// start and brings no key picture; values outside 10..95 act as the bounds.
TEST(H264Encoder, QualityMapsToTheQuantiser) {
  const Image img = desktop(640, 360);
  auto keyUnit = [&](int64_t q) {
    auto enc = make(640, 360, 30, q);
    return enc ? enc->Encode(img, true)->bytes : std::string();
  };
  std::vector<size_t> sizes;
  std::vector<double> errors;
  for (int64_t q : {95, 70, 40, 10}) {
    const std::string unit = keyUnit(q);
    Image pic;
    Decoder dec;
    ASSERT_TRUE(dec.decode(unit, pic));
    sizes.push_back(unit.size());
    errors.push_back(compare(pic, img).mean);
  }
  for (size_t i = 1; i < sizes.size(); i++) {
    EXPECT_LT(sizes[i], sizes[i - 1]);
    EXPECT_GT(errors[i], errors[i - 1]);
  }
  EXPECT_EQ(keyUnit(5), keyUnit(10));
  EXPECT_EQ(keyUnit(200), keyUnit(95));

  // From 20 to 90 during the stream.
  auto enc = make(640, 360, 30, 20);
  ASSERT_NE(enc, nullptr);
  Image moved = img;
  ASSERT_OK(enc->Encode(img, true));
  enc->SetQuality(90);
  mark(moved, 100, 100);
  auto p = enc->Encode(moved, false);
  ASSERT_OK(p);
  EXPECT_FALSE(p->key);
  auto k = enc->Encode(img, true);
  ASSERT_OK(k);
  const std::string fresh = keyUnit(90);
  // The same picture as the first of an encoder made with 90, apart from the
  // slice headers' picture numbers.
  EXPECT_NEAR(static_cast<double>(k->bytes.size()), static_cast<double>(fresh.size()),
              0.01 * static_cast<double>(fresh.size()));
}

// The stand-in library (fake_openh264.cpp) in place of openh264, and its state.
class FakeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setOpenH264LibraryFile(ZEVRIN_FAKE_OPENH264);
    handle = dlopen(ZEVRIN_FAKE_OPENH264, RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    state = static_cast<FakeOpenH264*>(dlsym(handle, "fakeOpenH264State"));
    ASSERT_NE(state, nullptr);
    *state = FakeOpenH264{};
  }
  void TearDown() override {
    setOpenH264LibraryFile("");
    if (handle) dlclose(handle);
  }
  void* handle = nullptr;
  FakeOpenH264* state = nullptr;
};

// A key picture without parameter sets gets the stored ones in front; the
// layers of a picture come out as one unit.
TEST_F(FakeLibraryTest, SequenceHeaderInFrontOfAKeyPictureWithoutOne) {
  auto enc = make(640, 360, 30, 70);
  ASSERT_NE(enc, nullptr);
  const Image img(640, 360);
  auto k = enc->Encode(img, true);
  ASSERT_OK(k);
  EXPECT_TRUE(k->key);
  EXPECT_EQ(k->bytes, std::string("\0\0\0\1\x67\x42\xc0\x1e"
                                  "\0\0\0\1\x68\xce\x3c\x80"
                                  "\0\0\0\1\x65\x88\x84\x00",
                                  24));
  auto p = enc->Encode(img, false);
  ASSERT_OK(p);
  EXPECT_FALSE(p->key);
  EXPECT_EQ(p->bytes, std::string("\0\0\0\1\x41\x9a\x00\0\0\1\x41\x9a\x01", 13));
  enc->Close();
  EXPECT_EQ(state->live, 0);
}

// Every failure is an error for the streamer, which then stays on JPEG, and
// leaves no encoder behind.
TEST_F(FakeLibraryTest, FailuresAreErrors) {
  state->createResult = 1;
  auto e = newVideoEncoder(640, 360, 30, 70);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "H.264 koder (WelsCreateSVCEncoder): kod 1");

  *state = FakeOpenH264{};
  state->initResult = 1;  // settings refused
  e = newVideoEncoder(640, 360, 30, 70);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "H.264 koder (InitializeExt): kod 1");
  EXPECT_EQ(state->live, 0);

  const Image img(640, 360);
  *state = FakeOpenH264{};
  auto enc = make(640, 360, 30, 70);
  ASSERT_NE(enc, nullptr);
  state->encodeResult = 3;
  auto out = enc->Encode(img, false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "H.264 koder (EncodeFrame): kod 3");
  state->encodeResult = 0;
  state->nothing = true;  // a skipped picture
  out = enc->Encode(img, false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "H.264: koder nije vratio sliku");
  state->nothing = false;
  out = enc->Encode(Image(640, 358), false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "H.264: slika 640x358 manja je od 640x360");
  enc->Close();
  EXPECT_EQ(state->live, 0);
  out = enc->Encode(img, false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "H.264: koder je zatvoren");
}

// Without the library (or with a file that is not it) no encoder can be
// made, and the error says why.
TEST(H264Encoder, MissingLibrary) {
  struct {
    const char* file;
    const char* why;
  } cases[] = {
      {"libopenh264-nema.so.7", "libopenh264-nema.so.7: cannot open shared object file"},
      {"libc.so.6", "undefined symbol: WelsCreateSVCEncoder"},
  };
  for (const auto& c : cases) {
    setOpenH264LibraryFile(c.file);
    auto e = newVideoEncoder(640, 360, 30, 70);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(
        startsWith(e.error().text(), "openh264 nije dostupan (nije instaliran libopenh264?): "))
        << e.error().text();
    EXPECT_TRUE(contains(e.error().text(), c.why)) << e.error().text();
    EXPECT_TRUE(e.error().is(errNoVideoEncoder()));
  }
  setOpenH264LibraryFile("");
  EXPECT_OK(newVideoEncoder(640, 360, 30, 70));
}

}  // namespace
}  // namespace zevrin
