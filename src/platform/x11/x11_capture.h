// Screen capture of one monitor of the X screen. The fast path keeps a
// shared-memory image (MIT-SHM) and watches the screen with XDamage, so it
// knows when nothing changed; the plain path copies with XGetImage every
// time. A failing fast path is retried after a delay that grows with the
// number of failures, and the plain path serves meanwhile.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "platform/platform.h"
#include "platform/x11/xconn.h"

namespace zevrin::x11 {

// The screen's layout changed under an open fast path (a mode change, a
// monitor added or removed): the next capture may try again at once.
const Error& errScreenChanged();

// Converts rows of 32-bit little-endian B, G, R, x pixels into img (alpha 255).
void bgraToRGBA(Image& img, const uint8_t* src, int w, int h, int stride);

// How the pixels of a Z-format X image are stored: 2, 3 or 4 bytes each, in
// the image's byte order, each colour in the bits of its mask.
struct PixelFormat {
  int bytesPerPixel = 4;
  bool msbFirst = false;
  unsigned long redMask = 0, greenMask = 0, blueMask = 0;
};

// The format of an image as the server gives it: 16, 24 or 32 bits per
// pixel with one unbroken mask per colour; an error for any other (for
// instance a colour-mapped screen, which has no masks).
Result<PixelFormat> pixelFormat(const XImage& xi);

// Converts the pixels of xi (in format f) into img, which is at least as
// large; colours of fewer than 8 bits are scaled to the full range, of more
// bits cut to their 8 highest. Alpha 255.
void toRGBA(Image& img, const PixelFormat& f, const XImage& xi);

// Attaches a thread to the current input desktop. X11 has one desktop per
// display, so there is nothing to follow; the interface stays for callers.
class desktopTracker {
 public:
  void sync(const std::function<void()>& onSwitch) { (void)onSwitch; }
  void release() {}
};

// XGetImage: always copies, never reports errUnchanged.
class PlainCapture {
 public:
  Error capture(XConn& c, const Display& d, Image& img);
  void close() {}
  desktopTracker desk;
};

// MIT-SHM image and XDamage watch of one monitor.
class ShmCapture {
 public:
  ShmCapture() = default;
  ShmCapture(const ShmCapture&) = delete;
  ShmCapture& operator=(const ShmCapture&) = delete;
  ~ShmCapture() { close(); }
  Error open(XConn& c, const Display& d);
  Error grab(Image& img, bool force);
  void close();
  const Display& display() const { return disp_; }

 private:
  void copyOut(Image& img);
  XConn* conn_ = nullptr;
  PixelFormat format_;
  Display disp_;
  // No segment: shmid -1 (0 is a real one) and no address.
  static XShmSegmentInfo noSegment() {
    XShmSegmentInfo s{};
    s.shmid = -1;
    s.shmaddr = reinterpret_cast<char*>(-1);
    return s;
  }
  XShmSegmentInfo shm_ = noSegment();
  bool attached_ = false;
  XImage* image_ = nullptr;
  Damage damage_ = None;
  XserverRegion region_ = None;
  int damageEvent_ = 0, rrEvent_ = 0;
  bool dirty_ = true;      // damage seen since the last grab
  bool hasFrame_ = false;  // image_ holds a picture
};

class X11Capturer : public capturer {
 public:
  // displayName: the X display to connect to (empty: DISPLAY); plainOnly:
  // never try the fast path.
  X11Capturer(std::string displayName, bool plainOnly, Clock& clock = systemClock());
  ~X11Capturer() override;
  Error Capture(const Display& display, Image& img, bool force) override;
  void Close() override;
  std::string Method() override { return method_; }

 private:
  Error captureFast(const Display& d, Image& img, bool force);
  void closeFast();
  void fastFailed(const Error& e);
  void use(const std::string& method, const std::string& why);

  std::string name_;
  Clock& clock_;
  XConn conn_;
  PlainCapture plain_;
  std::unique_ptr<ShmCapture> fast_;
  bool noFast_;
  Clock::time_point retryAt_{};  // zero: at once
  int64_t fails_ = 0;
  std::string method_, reason_;
};

}  // namespace zevrin::x11
