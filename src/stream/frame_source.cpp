/*
 * Supplies the pictures of a chosen monitor, reduced to the streamed size where needed. The calls
 * build on each other: readDisplays fills the list, choose picks a monitor from it and sizes the
 * pictures, capture fills the current one, and advance swaps it with the previous one. choose
 * reads the list without a check, so readDisplays must have succeeded before it.
 */
#include "stream/frame_source.h"

#include <utility>

#include "stream/scale.h"

namespace zevrin {

namespace {

bool sameDisplay(const Display& a, const Display& b) {
  return a.Index == b.Index && a.X == b.X && a.Y == b.Y && a.W == b.W && a.H == b.H &&
         a.Primary == b.Primary && a.Name == b.Name;
}

}  // namespace

Display pickDisplay(const std::vector<Display>& list, int64_t chosen) {
  for (const auto& d : list)
    if (d.Index == chosen) return d;
  for (const auto& d : list)
    if (d.Primary) return d;
  if (!list.empty()) return list.front();
  return Display{};
}

Result<std::unique_ptr<FrameSource>> FrameSource::open(platform& p) {
  auto made = p.NewCapturer();
  if (!made.ok()) return made.error();
  return std::make_unique<FrameSource>(p, std::move(*made));
}

FrameSource::FrameSource(platform& p, std::unique_ptr<capturer> cap)
    : platform_(p), capturer_(std::move(cap)) {}

FrameSource::~FrameSource() {
  close();
}

Error FrameSource::readDisplays(Clock::time_point now, bool rescan) {
  if (list_ && !rescan && now - listRead_ <= kDisplayReadInterval) return {};
  auto got = platform_.Displays();
  // An empty list counts as a failed read. With an older list at hand the read time still moves
  // on, so the next try waits for the interval or a rescan.
  if (got.ok() && !got->empty()) {
    list_ = std::move(*got);
  } else if (!list_) {
    return got.ok() ? errNoDisplay() : got.error();
  }
  listRead_ = now;
  return {};
}

bool FrameSource::choose(int64_t chosen, int64_t maxW, int64_t maxH) {
  display_ = pickDisplay(*list_, chosen);
  const auto [ow, oh] = outputSize(display_.W, display_.H, maxW, maxH);
  // display_ was overwritten just above, so the comparison needs configured_. Any difference, even
  // in position or name, gives new pictures.
  if (havePicture_ && sameDisplay(display_, configured_) && cur_.W == ow && cur_.H == oh)
    return false;
  configured_ = display_;
  cur_.resize(static_cast<int>(ow), static_cast<int>(oh));
  prev_.resize(static_cast<int>(ow), static_cast<int>(oh));
  scaling_ = ow != display_.W || oh != display_.H;
  if (scaling_)
    full_.resize(static_cast<int>(display_.W), static_cast<int>(display_.H));
  else
    full_ = Image();
  havePicture_ = true;
  return true;
}

Error FrameSource::capture(bool force) {
  Error err = capturer_->Capture(display_, scaling_ ? full_ : cur_, force);
  // After an error, errUnchanged included, nothing is reduced into cur_.
  if (err.ok() && scaling_) downscale(cur_, full_);
  return err;
}

std::string FrameSource::method() {
  return capturer_ ? capturer_->Method() : std::string();
}

void FrameSource::close() {
  // The destructor closes again after an explicit close; the reset pointer makes that harmless.
  if (!capturer_) return;
  capturer_->Close();
  capturer_.reset();
}

}  // namespace zevrin
