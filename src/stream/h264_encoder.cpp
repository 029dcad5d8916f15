#include "stream/h264_encoder.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/strings.h"
#include "stream/i420.h"
#include "stream/openh264_library.h"

namespace zevrin {

namespace {

inline constexpr int64_t kMaxBitrate = 40'000'000;
// Threads (and slices) of one encoder: up to four, one per 256 rows at least,
// and no more than the processors the process may use.
inline constexpr int kMaxEncoderThreads = 4;
inline constexpr int kRowsPerThread = 256;

int encoderThreads(int h) {
  const int byRows = std::max(1, h / kRowsPerThread);
  const int byCpus = static_cast<int>(std::max<size_t>(1, usableProcessors()));
  return std::min({kMaxEncoderThreads, byRows, byCpus});
}

class H264Encoder final : public videoEncoder {
 public:
  H264Encoder(const OpenH264Library& lib, int w, int h, int64_t fps, int64_t quality,
              WorkerPool& pool)
      : lib_(lib), w_(w), h_(h), fps_(fps), quality_(quality), pool_(pool) {}
  ~H264Encoder() override { Close(); }

  Error open();
  void Close() override;
  Result<Frame> Encode(const Image& img, bool keyframe) override;
  void SetQuality(int quality) override;
  std::pair<int, int> Size() override { return {w_, h_}; }

 private:
  const OpenH264Library& lib_;
  const int w_, h_;
  const int64_t fps_;
  int64_t quality_;  // the quality last asked for, unbounded
  WorkerPool& pool_;
  ISVCEncoder* enc_ = nullptr;
  int64_t frame_ = 0;  // pictures given to the encoder so far
  I420Picture i420_;
  std::string seqHdr_;  // SPS and PPS in Annex B form, as the encoder made them; may be empty
};

// The bytes of every NAL unit of every layer, in order, as one string.
std::string joinLayers(const SFrameBSInfo& info) {
  std::string out;
  out.reserve(static_cast<size_t>(std::max(info.iFrameSizeInBytes, 0)));
  for (int l = 0; l < info.iLayerNum && l < MAX_LAYER_NUM_OF_FRAME; l++) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t n = 0;
    for (int i = 0; i < layer.iNalCount; i++) n += static_cast<size_t>(layer.pNalLengthInByte[i]);
    if (n > 0) out.append(reinterpret_cast<const char*>(layer.pBsBuf), n);
  }
  return out;
}

Error codeErr(const char* op, int code) {
  return Error::make(sprintf("H.264 koder (%s): kod %d", op, code));
}

Error H264Encoder::open() {
  ISVCEncoder* e = nullptr;
  if (int rc = lib_.createEncoder(&e); rc != 0 || e == nullptr)
    return codeErr("WelsCreateSVCEncoder", rc);
  enc_ = e;
  // The library's own messages would go to the standard error output; its
  // failures reach the caller as codes.
  int trace = WELS_LOG_QUIET;
  enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);

  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  if (int rc = enc_->GetDefaultParams(&p); rc != 0) return codeErr("GetDefaultParams", rc);
  const int qp = h264Quantiser(quality_);
  const float fps = static_cast<float>(fps_);
  const int bitrate =
      static_cast<int>(std::min<int64_t>(static_cast<int64_t>(w_) * h_ * fps_ / 4, kMaxBitrate));
  // The camera usage: openh264's screen-content usage spends some 20 ms of
  // analysis on every 1920 x 1080 picture, even for a change of one block,
  // and codes a picture that changed everywhere as a key picture of its own
  // accord; this one takes a few milliseconds for small changes, with the
  // work of a picture shared among threads, each coding a slice of its own.
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.iNumRefFrame = 1;
  p.iPicWidth = w_;
  p.iPicHeight = h_;
  p.iTargetBitrate = bitrate;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.fMaxFrameRate = fps;
  // A constant quantiser: every picture at the quality asked for, however
  // many bytes that takes; the streamer's slow-link rule paces the sender.
  p.iRCMode = RC_OFF_MODE;
  p.iMinQp = qp;
  p.iMaxQp = qp;
  p.bEnableFrameSkip = false;  // every picture gives an access unit
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.uiIntraPeriod = static_cast<unsigned>(fps_ * kH264KeyIntervalSeconds);
  // One SPS and PPS for the whole stream, so the stored pair always fits.
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bPrefixNalAddingCtrl = false;
  p.bEnableSSEI = false;
  p.bEnableLongTermReference = false;
  // Baseline (CAVLC): pictures are decoded in the order they are sent, and
  // no decoder holds one back to reorder.
  p.iEntropyCodingModeFlag = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = false;
  p.bEnableFrameCroppingFlag = true;
  const int threads = encoderThreads(h_);
  p.iMultipleThreadIdc = threads;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = w_;
  l.iVideoHeight = h_;
  l.fFrameRate = fps;
  l.iSpatialBitrate = bitrate;
  l.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  l.uiProfileIdc = PRO_BASELINE;
  l.uiLevelIdc = LEVEL_UNKNOWN;  // the encoder picks it from size and rate
  l.iDLayerQp = qp;
  if (threads > 1) {
    l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    l.sSliceArgument.uiSliceNum = static_cast<unsigned>(threads);
  } else {
    l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  }
  // BT.709, limited range, square pixels: what rgbaToI420 produces.
  l.bVideoSignalTypePresent = true;
  l.uiVideoFormat = VF_UNDEF;
  l.bFullRange = false;
  l.bColorDescriptionPresent = true;
  l.uiColorPrimaries = CP_BT709;
  l.uiTransferCharacteristics = TRC_BT709;
  l.uiColorMatrix = CM_BT709;
  l.bAspectRatioPresent = true;
  l.eAspectRatio = ASP_1x1;
  if (int rc = enc_->InitializeExt(&p); rc != 0) return codeErr("InitializeExt", rc);
  int format = videoFormatI420;
  if (int rc = enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0)
    return codeErr("SetOption", rc);

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (enc_->EncodeParameterSets(&info) == 0) seqHdr_ = joinLayers(info);
  i420_.resize(w_, h_);
  return {};
}

void H264Encoder::Close() {
  if (enc_ == nullptr) return;
  enc_->Uninitialize();
  lib_.destroyEncoder(enc_);
  enc_ = nullptr;
}

void H264Encoder::SetQuality(int quality) {
  if (quality == quality_) return;
  quality_ = quality;
  if (enc_ == nullptr) return;
  // A failure keeps the old quantiser; the stream goes on.
  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  if (enc_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p) != 0) return;
  const int qp = h264Quantiser(quality);
  p.iMinQp = qp;
  p.iMaxQp = qp;
  p.sSpatialLayers[0].iDLayerQp = qp;
  enc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p);
}

Result<videoEncoder::Frame> H264Encoder::Encode(const Image& img, bool keyframe) {
  if (enc_ == nullptr) return Error::make("H.264: koder je zatvoren");
  if (img.W < w_ || img.H < h_)
    return Error::make(sprintf("H.264: slika %dx%d manja je od %dx%d", img.W, img.H, w_, h_));
  rgbaToI420(i420_, img, pool_);
  if (keyframe) enc_->ForceIntraFrame(true);

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w_;
  pic.iPicHeight = h_;
  pic.iStride[0] = i420_.W;
  pic.iStride[1] = pic.iStride[2] = i420_.chromaW();
  pic.pData[0] = i420_.y();
  pic.pData[1] = i420_.u();
  pic.pData[2] = i420_.v();
  // Milliseconds, one frame interval per picture whatever the real time.
  pic.uiTimeStamp = frame_ * (10'000'000 / fps_) / 10'000;
  frame_++;

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (int rc = enc_->EncodeFrame(&pic, &info); rc != 0) return codeErr("EncodeFrame", rc);
  std::string out = joinLayers(info);
  if (out.empty()) return Error::make("H.264: koder nije vratio sliku");
  const bool key = hasNAL(out, 5);
  if (key && !hasNAL(out, 7) && !seqHdr_.empty()) out.insert(0, seqHdr_);
  return Frame{std::move(out), key};
}

}  // namespace

int h264Quantiser(int64_t quality) {
  const int64_t q = std::clamp<int64_t>(quality, 10, 95);
  return static_cast<int>(46 - (3 * q + 5) / 10);
}

bool hasNAL(std::string_view b, int type) {
  for (size_t i = 0; i + 3 < b.size(); i++) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    if ((static_cast<uint8_t>(b[i + 3]) & 0x1f) == type) return true;
    i += 3;  // on behind the type byte
  }
  return false;
}

Result<std::unique_ptr<videoEncoder>> newH264Encoder(int64_t width, int64_t height, int64_t fps,
                                                     int64_t quality, WorkerPool& pool) {
  const int64_t w = width % 2 != 0 ? width - 1 : width;
  const int64_t h = height % 2 != 0 ? height - 1 : height;
  if (w < kH264MinSide || w > kH264MaxWidth || h < kH264MinSide || h > kH264MaxHeight)
    return Error::make(sprintf("H.264: veličina %lldx%lld nije podržana", static_cast<long long>(w),
                               static_cast<long long>(h)));
  auto lib = loadOpenH264();
  if (!lib.ok()) return lib.error();
  auto e = std::make_unique<H264Encoder>(**lib, static_cast<int>(w), static_cast<int>(h),
                                         fps > 0 ? fps : 1, quality, pool);
  if (Error err = e->open(); !err.ok()) {
    e->Close();
    return err;
  }
  return std::unique_ptr<videoEncoder>(std::move(e));
}

}  // namespace zevrin
