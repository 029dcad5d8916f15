// A stand-in for the openh264 library, loaded by the encoder in its place,
// for what the real library does not do on demand: fail to create an
// encoder, refuse the settings, fail a picture, return nothing for one, or
// return a key picture without its parameter sets. The test sets the
// behaviour through fakeOpenH264State.
#include <wels/codec_api.h>

#include "fake_openh264.h"

#include <cstring>
#include <string>

extern "C" __attribute__((visibility("default"))) FakeOpenH264 fakeOpenH264State;
FakeOpenH264 fakeOpenH264State;

namespace {

// Annex B units: the parameter sets, an IDR slice and a slice of another
// picture in two parts.
const std::string sps("\0\0\0\1\x67\x42\xc0\x1e", 8);
const std::string pps("\0\0\0\1\x68\xce\x3c\x80", 8);
const std::string idr("\0\0\0\1\x65\x88\x84\x00", 8);
const std::string sliceA("\0\0\0\1\x41\x9a\x00", 7);
const std::string sliceB("\0\0\1\x41\x9a\x01", 6);

class Encoder : public ISVCEncoder {
 public:
  int Initialize(const SEncParamBase*) override { return fakeOpenH264State.initResult; }
  int InitializeExt(const SEncParamExt*) override { return fakeOpenH264State.initResult; }
  int GetDefaultParams(SEncParamExt* p) override {
    std::memset(p, 0, sizeof *p);
    return 0;
  }
  int Uninitialize() override { return 0; }
  int EncodeFrame(const SSourcePicture*, SFrameBSInfo* info) override {
    if (fakeOpenH264State.encodeResult != 0) return fakeOpenH264State.encodeResult;
    std::memset(info, 0, sizeof *info);
    if (fakeOpenH264State.nothing) {
      info->eFrameType = videoFrameTypeSkip;
      return 0;
    }
    // The first picture is a key picture without parameter sets; later ones
    // come in two layers from separate buffers.
    if (frames_++ == 0) {
      layer(info, 0, idr, idrLen_);
      info->iLayerNum = 1;
      info->eFrameType = videoFrameTypeIDR;
    } else {
      layer(info, 0, sliceA, aLen_);
      layer(info, 1, sliceB, bLen_);
      info->iLayerNum = 2;
      info->eFrameType = videoFrameTypeP;
    }
    return 0;
  }
  int EncodeParameterSets(SFrameBSInfo* info) override {
    std::memset(info, 0, sizeof *info);
    params_ = sps + pps;
    lens_[0] = static_cast<int>(sps.size());
    lens_[1] = static_cast<int>(pps.size());
    info->iLayerNum = 1;
    info->sLayerInfo[0].uiLayerType = NON_VIDEO_CODING_LAYER;
    info->sLayerInfo[0].iNalCount = 2;
    info->sLayerInfo[0].pNalLengthInByte = lens_;
    info->sLayerInfo[0].pBsBuf = reinterpret_cast<unsigned char*>(params_.data());
    return 0;
  }
  int ForceIntraFrame(bool, int) override {
    fakeOpenH264State.forced++;
    return 0;
  }
  int SetOption(ENCODER_OPTION, void*) override { return 0; }
  int GetOption(ENCODER_OPTION, void*) override { return 0; }

 private:
  static void layer(SFrameBSInfo* info, int i, const std::string& bytes, int& len) {
    len = static_cast<int>(bytes.size());
    info->sLayerInfo[i].uiLayerType = VIDEO_CODING_LAYER;
    info->sLayerInfo[i].iNalCount = 1;
    info->sLayerInfo[i].pNalLengthInByte = &len;
    info->sLayerInfo[i].pBsBuf = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
  }
  int frames_ = 0;
  std::string params_;
  int lens_[2] = {};
  int idrLen_ = 0, aLen_ = 0, bLen_ = 0;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int WelsCreateSVCEncoder(ISVCEncoder** e) {
  if (fakeOpenH264State.createResult != 0) return fakeOpenH264State.createResult;
  *e = new Encoder;
  fakeOpenH264State.live++;
  return 0;
}

__attribute__((visibility("default"))) void WelsDestroySVCEncoder(ISVCEncoder* e) {
  delete static_cast<Encoder*>(e);
  fakeOpenH264State.live--;
}

}  // extern "C"
