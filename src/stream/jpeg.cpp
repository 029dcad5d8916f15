/*
 * Compresses RGBA pixels to JPEG with one TurboJPEG handle and one output buffer, both kept
 * between calls; the returned view points into that buffer.
 */
#include "stream/jpeg.h"

#include <turbojpeg.h>

#include "core/strings.h"

namespace zevrin {

namespace {
constexpr int kSubsamp = TJSAMP_420;
}

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buf_) tjFree(buf_);
  if (handle_) tjDestroy(handle_);
}

Result<std::string_view> JpegEncoder::encode(const uint8_t* first, int w, int h, int pitch,
                                             int quality) {
  if (!handle_) return Error::make("JPEG: koder nije dostupan");
  if (w <= 0 || h <= 0) return Error::make(sprintf("JPEG: veličina %dx%d", w, h));
  size_t need = tjBufSize(w, h, kSubsamp);
  // The buffer only grows, to the worst case for this size; after a failed allocation cap_ is 0,
  // so the next call tries again.
  if (need > cap_) {
    if (buf_) tjFree(buf_);
    buf_ = tjAlloc(static_cast<int>(need));
    cap_ = buf_ ? need : 0;
    if (!buf_) return Error::make("JPEG: nema memorije");
  }
  // Goes in as the capacity, comes back as the JPEG's length.
  unsigned long size = cap_;
  if (tjCompress2(handle_, first, w, pitch, h, TJPF_RGBA, &buf_, &size, kSubsamp, quality,
                  TJFLAG_NOREALLOC) != 0)
    return Error::make(cat("JPEG: ", tjGetErrorStr2(handle_)));
  return std::string_view(reinterpret_cast<const char*>(buf_), size);
}

}  // namespace zevrin
