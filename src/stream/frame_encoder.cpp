/*
 * Turns each picture into messages by one of two routes: H.264 through a video encoder made on
 * demand, or JPEG tiles from the planner. A failure of H.264 sets a flag that nothing here clears,
 * so later pictures take the tile route. restart must run before encode, as it creates the planner
 * that the tile route uses unchecked.
 */
#include "stream/frame_encoder.h"

#include <utility>

#include "core/log.h"
#include "stream/video.h"

namespace zevrin {

FrameEncoder::FrameEncoder(Clock& clock, Notify notify)
    : clock_(clock), notify_(std::move(notify)) {}

FrameEncoder::~FrameEncoder() {
  close();
}

void FrameEncoder::restart(int w, int h) {
  planner_ = std::make_unique<tilePlanner>(w, h);
  closeVideo();
}

void FrameEncoder::close() {
  closeVideo();
}

void FrameEncoder::closeVideo() {
  if (!video_) return;
  video_->Close();
  video_.reset();
}

// Notifies even if the codec already was "jpeg", so that the reason gets through; useCodec reports
// only changes.
void FrameEncoder::fallBack(const Error& err) {
  codec_ = "jpeg";
  if (notify_) notify_("jpeg", err);
  h264Failed_ = true;
}

void FrameEncoder::useCodec(const std::string& c) {
  if (codec_ == c) return;
  codec_ = c;
  if (notify_) notify_(c, Error());
}

EncodedFrame FrameEncoder::encode(const Image& prev, const Image& cur, bool full, bool h264,
                                  int64_t quality, int64_t fps) {
  EncodedFrame out;
  const auto start = clock_.now();
  bool useH264 = h264 && !h264Failed_;

  if (!useH264) closeVideo();
  if (useH264 && !video_) {
    auto made = newVideoEncoder(cur.W, cur.H, fps, quality);
    if (!made.ok()) {
      logf("H.264 nije dostupan, šaljem JPEG: %s", made.error().text().c_str());
      fallBack(made.error());
      useH264 = false;
    } else {
      video_ = std::move(*made);
      // A new encoder has no earlier picture to build on, so its first one is asked for as a key
      // frame.
      full = true;
    }
  }

  if (useH264) {
    video_->SetQuality(static_cast<int>(quality));
    auto unit = video_->Encode(cur, full);
    out.timed = true;
    out.took = clock_.now() - start;
    if (!unit.ok()) {
      logf("H.264 kodiranje ne uspijeva, prelazim na JPEG: %s", unit.error().text().c_str());
      closeVideo();
      out.needFull = true;
      fallBack(unit.error());
      return out;
    }
    useCodec("h264");
    out.frame = true;
    out.messages = splitH264(unit->bytes, unit->key);
    return out;
  }

  auto jobs = planner_->plan(prev, cur, full, static_cast<int>(quality), static_cast<int>(fps));
  // Nothing to send: frame and timed stay false, and the codec is not reported.
  if (jobs.empty()) return out;
  useCodec("jpeg");
  auto tiles = encodeTiles(cur, jobs);
  out.timed = true;
  out.took = clock_.now() - start;
  out.frame = true;
  out.messages = packTiles(tiles);
  return out;
}

}  // namespace zevrin
