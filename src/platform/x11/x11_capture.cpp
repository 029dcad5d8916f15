/*
 * Copies one monitor's part of the X root window into an RGBA image. X11Capturer tries ShmCapture
 * first, which reads through shared memory and uses damage events to skip unchanged pictures; when
 * that fails, the same call goes on to PlainCapture, and retryAt_ decides when the fast path gets
 * another chance. Both paths pass their XImage through pixelFormat() and then toRGBA(). They share
 * one connection, to which ShmCapture keeps a pointer, so the fast path has to be closed before
 * the connection is.
 */
#include "platform/x11/x11_capture.h"

#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"

namespace zevrin::x11 {

using namespace std::chrono_literals;

const Error& errScreenChanged() {
  static const Error e = Error::make("raspored X zaslona se promijenio");
  return e;
}

void bgraToRGBA(Image& img, const uint8_t* src, int w, int h, int stride) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + size_t(y) * size_t(stride);
    uint8_t* d = img.row(y);
    for (int x = 0; x < w; ++x) {
      uint32_t p;
      // memcpy avoids an unaligned read. Bytes 33 22 11 00 load as 0x00112233 on a little-endian
      // machine; q becomes 0xFF332211, which is stored as 11 22 33 FF.
      std::memcpy(&p, s + 4 * x, 4);
      // memory B, G, R, x -> R, G, B, 255
      uint32_t q = ((p >> 16) & 0xFFu) | (p & 0xFF00u) | ((p & 0xFFu) << 16) | 0xFF000000u;
      std::memcpy(d + 4 * x, &q, 4);
    }
  }
}

namespace {

// One colour of a pixel: where its bits are, and what they mean in 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int cut = 0;           // more than 8 bits: how many low ones to drop
  uint8_t scale[256]{};  // 8 bits or fewer: the value at full range

  // The mask must not be zero: the bit count below would be undefined and the scaling would divide
  // by zero. pixelFormat() refuses such masks through usableMask().
  explicit Channel(unsigned long m) : mask(uint32_t(m)) {
    shift = __builtin_ctz(mask);
    const uint32_t max = mask >> shift;
    const int bits = __builtin_popcount(max);
    if (bits > 8) {
      cut = bits - 8;
      return;
    }
    // Adding max / 2 rounds to the nearest value. With 5 bits max is 31, so 16 becomes (4080 + 15)
    // / 31 = 132, and 31 becomes 255.
    for (uint32_t v = 0; v <= max; ++v) scale[v] = uint8_t((v * 255 + max / 2) / max);
  }
  uint8_t operator()(uint32_t p) const {
    const uint32_t v = (p & mask) >> shift;
    return cut ? uint8_t(v >> cut) : scale[v];
  }
};

// Colour masks of whole bits in the pixel, each one run of bits.
bool usableMask(unsigned long m, int bitsPerPixel) {
  // Zero is refused first because counting its trailing zeros below is undefined. The shift by
  // bitsPerPixel finds mask bits that lie outside the pixel.
  if (m == 0 || (bitsPerPixel < 32 && (m >> bitsPerPixel) != 0) || (m >> 32) != 0) return false;
  const unsigned long run = m >> __builtin_ctzl(m);
  // An unbroken run plus one shares no bit with itself: 0xF800 gives 0x1F, and 0x1F & 0x20 is 0. A
  // gap shows up: 0x5 & 0x6 is 4, so that mask is refused.
  return (run & (run + 1)) == 0;
}

template <int Bytes, bool Msb>
uint32_t readPixel(const uint8_t* s) {
  uint32_t p = 0;
  // For the two bytes 12 34, Msb gives 0x1234 and the other order gives 0x3412.
  for (int i = 0; i < Bytes; ++i) p |= uint32_t(s[i]) << (8 * (Msb ? Bytes - 1 - i : i));
  return p;
}

template <int Bytes, bool Msb>
void convertRows(Image& img, const uint8_t* src, int w, int h, int stride, const Channel& r,
                 const Channel& g, const Channel& b) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + size_t(y) * size_t(stride);
    uint8_t* d = img.row(y);
    for (int x = 0; x < w; ++x, s += Bytes, d += 4) {
      const uint32_t p = readPixel<Bytes, Msb>(s);
      d[0] = r(p);
      d[1] = g(p);
      d[2] = b(p);
      d[3] = 255;
    }
  }
}

}  // namespace

Result<PixelFormat> pixelFormat(const XImage& xi) {
  const int bpp = xi.bits_per_pixel;
  if (xi.format != ZPixmap || (bpp != 16 && bpp != 24 && bpp != 32) ||
      !usableMask(xi.red_mask, bpp) || !usableMask(xi.green_mask, bpp) ||
      !usableMask(xi.blue_mask, bpp))
    return Error::make(sprintf("nepodržan oblik slike (%d bita po točki)", bpp));
  PixelFormat f;
  f.bytesPerPixel = bpp / 8;
  f.msbFirst = xi.byte_order == MSBFirst;
  f.redMask = xi.red_mask;
  f.greenMask = xi.green_mask;
  f.blueMask = xi.blue_mask;
  return f;
}

void toRGBA(Image& img, const PixelFormat& f, const XImage& xi) {
  const auto* src = reinterpret_cast<const uint8_t*>(xi.data);
  const int w = xi.width, h = xi.height, stride = xi.bytes_per_line;
  if (f.bytesPerPixel == 4 && !f.msbFirst && f.redMask == 0xFF0000 && f.greenMask == 0xFF00 &&
      f.blueMask == 0xFF) {
    bgraToRGBA(img, src, w, h, stride);  // the common case, faster
    return;
  }
  const Channel r(f.redMask), g(f.greenMask), b(f.blueMask);
  // The key is twice the byte count plus one for most significant byte first, so 3 bytes in that
  // order give 7. pixelFormat() lets through only 2, 3 or 4 bytes, which leaves just 9 for the
  // default.
  switch (f.bytesPerPixel * 2 + (f.msbFirst ? 1 : 0)) {
    case 4:
      return convertRows<2, false>(img, src, w, h, stride, r, g, b);
    case 5:
      return convertRows<2, true>(img, src, w, h, stride, r, g, b);
    case 6:
      return convertRows<3, false>(img, src, w, h, stride, r, g, b);
    case 7:
      return convertRows<3, true>(img, src, w, h, stride, r, g, b);
    case 8:
      return convertRows<4, false>(img, src, w, h, stride, r, g, b);
    default:
      return convertRows<4, true>(img, src, w, h, stride, r, g, b);
  }
}

namespace {

void fitImage(Image& img, const Display& d) {
  if (img.W != d.W || img.H != d.H) img.resize(int(d.W), int(d.H));
}

// Modes and Changed are left out on purpose of the comparison's result: a difference in them alone
// does not make captureFast() reopen the shared image.
bool sameDisplay(const Display& a, const Display& b) {
  return a.Index == b.Index && a.X == b.X && a.Y == b.Y && a.W == b.W && a.H == b.H &&
         a.Primary == b.Primary && a.Name == b.Name;
}

}  // namespace

Error PlainCapture::capture(XConn& c, const Display& d, Image& img) {
  if (d.W <= 0 || d.H <= 0)
    return Error::make(sprintf("neispravna veličina monitora %dx%d", int(d.W), int(d.H)));
  desk.sync(nullptr);
  ::Display* dpy = c.get();
  // The trap has to be in place before the request, so that an X error, for instance for a
  // rectangle outside the screen, ends up in trap.code() for the message below.
  ErrorTrap trap(c);
  XImage* xi = XGetImage(dpy, c.root(), int(d.X), int(d.Y), unsigned(d.W), unsigned(d.H), AllPlanes,
                         ZPixmap);
  if (!xi) return Error::make("XGetImage: " + errorText(dpy, trap.code()));
  auto format = pixelFormat(*xi);
  if (!format.ok()) {
    XDestroyImage(xi);
    return Error::wrap("XGetImage", format.error());
  }
  fitImage(img, d);
  toRGBA(img, *format, *xi);
  XDestroyImage(xi);
  return {};
}

// Can be called again, since it closes what was open first. A failure may leave some resources
// behind; conn_ is set early so that close(), also run by the destructor, can release them. The
// connection must outlive this object.
Error ShmCapture::open(XConn& c, const Display& d) {
  close();
  conn_ = &c;
  disp_ = d;
  ::Display* dpy = c.get();
  // Errors made here count as errNotForFastCapture(), for which fastFailed() waits a fixed time;
  // plain errors further down get the growing delay.
  auto notFor = [](const std::string& text) {
    return Error::withText(text, errNotForFastCapture());
  };
  if (d.W <= 0 || d.H <= 0)
    return notFor(sprintf("monitor %dx%d nije prikladan za XShm", int(d.W), int(d.H)));
  if (!XShmQueryExtension(dpy)) return notFor("X poslužitelj nema proširenje MIT-SHM");
  int err = 0;
  if (!XDamageQueryExtension(dpy, &damageEvent_, &err))
    return notFor("X poslužitelj nema proširenje DAMAGE");
  int fixEv = 0, major = 0, minor = 0;
  if (!XFixesQueryExtension(dpy, &fixEv, &err) || !XFixesQueryVersion(dpy, &major, &minor) ||
      major < 2)
    return notFor("X poslužitelj nema proširenje XFIXES 2");
  // RandR is optional. Zero in rrEvent_ means that layout changes are not watched, and grab() and
  // close() test for it.
  if (!hasExtension(dpy, RANDR_NAME) || !XRRQueryExtension(dpy, &rrEvent_, &err)) rrEvent_ = 0;

  ::Window r;
  int gx, gy;
  unsigned gw = 0, gh = 0, bw, depth;
  XGetGeometry(dpy, c.root(), &r, &gx, &gy, &gw, &gh, &bw, &depth);
  // The monitor must lie wholly on the root window, as the server refuses to copy a rectangle that
  // reaches outside. One of width 1920 at X 1920 needs a root at least 3840 wide.
  if (d.X < 0 || d.Y < 0 || d.X + d.W > int64_t(gw) || d.Y + d.H > int64_t(gh))
    return notFor(sprintf("monitor %s %dx%d+%d+%d nije unutar zaslona %ux%u", d.Name.c_str(),
                          int(d.W), int(d.H), int(d.X), int(d.Y), gw, gh));

  int scr = DefaultScreen(dpy);
  image_ = XShmCreateImage(dpy, DefaultVisual(dpy, scr), unsigned(DefaultDepth(dpy, scr)), ZPixmap,
                           nullptr, &shm_, unsigned(d.W), unsigned(d.H));
  if (!image_) return Error::make("XShmCreateImage nije uspio");
  auto format = pixelFormat(*image_);
  if (!format.ok())
    return Error::wrap(
        sprintf("XShm slika %dx%d format %d", int(d.W), int(d.H), image_->bits_per_pixel),
        errNotForFastCapture());
  format_ = *format;
  // The size comes from bytes_per_line and not from the width, because rows may be padded.
  shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * size_t(image_->height),
                      IPC_CREAT | 0600);
  if (shm_.shmid < 0) return Error::make("shmget: " + sysErrorText(errno));
  shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
  if (shm_.shmaddr == reinterpret_cast<char*>(-1))
    return Error::make("shmat: " + sysErrorText(errno));
  image_->data = shm_.shmaddr;
  shm_.readOnly = False;
  {
    ErrorTrap trap(c);
    XShmAttach(dpy, &shm_);
    int code = trap.finish();
    // Attached or not, the segment goes away with its last user.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    // Tells close() that removal has been requested already. It is set before the error check so
    // that it holds for a failed attach too.
    shm_.shmid = -1;
    if (code) return notFor("XShmAttach: " + errorText(dpy, code));
    attached_ = true;
  }
  ErrorTrap trap(c);
  // NonEmpty reports only the step from no damage to some damage. After an event nothing more is
  // reported until grab() empties the damage with XDamageSubtract.
  damage_ = XDamageCreate(dpy, c.root(), XDamageReportNonEmpty);
  region_ = XFixesCreateRegion(dpy, nullptr, 0);
  if (rrEvent_) XRRSelectInput(dpy, c.root(), RRScreenChangeNotifyMask);
  if (int code = trap.finish()) return Error::make("XDamageCreate: " + errorText(dpy, code));
  // What happened before now is in the first picture anyway.
  while (XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
  }
  dirty_ = true;
  hasFrame_ = false;
  return {};
}

void ShmCapture::copyOut(Image& img) {
  fitImage(img, disp_);
  toRGBA(img, format_, *image_);
}

// Reads the waiting events first, then picks one of three ways: report errUnchanged(), hand out
// the picture still in image_ when force is set, or fetch a new one from the server.
Error ShmCapture::grab(Image& img, bool force) {
  ::Display* dpy = conn_->get();
  bool changed = false;
  while (XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == damageEvent_ + XDamageNotify) dirty_ = true;
    if (rrEvent_ && ev.type == rrEvent_ + RRScreenChangeNotify) changed = true;
  }
  if (conn_->broken()) return Error::make("X veza je prekinuta");
  // Comes before any copy, since image_ was sized and placed for the old layout. Capture() closes
  // the fast path on this error.
  if (changed) return errScreenChanged();

  if (hasFrame_ && !dirty_) {
    if (!force) return errUnchanged();
    copyOut(img);
    return {};
  }
  ErrorTrap trap(*conn_);
  if (hasFrame_) {
    // Only damage inside this monitor counts.
    XDamageSubtract(dpy, damage_, None, region_);
    dirty_ = false;
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, region_, &n);
    bool inside = false;
    for (int i = 0; i < n && !inside; ++i) {
      const XRectangle& r = rects[i];
      // Edges that merely touch do not overlap. For a monitor at X 1920, damage at x 1900 with
      // width 20 ends at 1920, and 1920 > 1920 is false.
      inside = r.x < disp_.X + disp_.W && r.x + r.width > disp_.X && r.y < disp_.Y + disp_.H &&
               r.y + r.height > disp_.Y;
    }
    if (rects) XFree(rects);
    if (!inside) {
      if (!force) return errUnchanged();
      copyOut(img);
      return {};
    }
  } else {
    // No region is needed for the first picture, as the whole monitor is copied whatever was
    // damaged.
    XDamageSubtract(dpy, damage_, None, None);
    dirty_ = false;
  }
  Bool ok = XShmGetImage(dpy, conn_->root(), image_, int(disp_.X), int(disp_.Y), AllPlanes);
  int code = trap.code();
  // dirty_ is already cleared at this point, but Capture() drops the whole object on an error, and
  // a new one starts with dirty_ true.
  if (!ok || code)
    return Error::make("XShmGetImage: " + errorText(dpy, code ? code : BadImplementation));
  hasFrame_ = true;
  copyOut(img);
  return {};
}

// Releases the server's side first, while the connection works, then the local memory. All fields
// return to their starting values, so a second call ends at the conn_ test.
void ShmCapture::close() {
  if (!conn_) return;
  ::Display* dpy = conn_->get();
  if (dpy && !conn_->broken()) {
    // After a failed open some of these may not exist; that is no error.
    ErrorTrap trap(*conn_);
    if (damage_ != None) XDamageDestroy(dpy, damage_);
    if (region_ != None) XFixesDestroyRegion(dpy, region_);
    if (rrEvent_) XRRSelectInput(dpy, conn_->root(), 0);
    if (attached_) XShmDetach(dpy, &shm_);
    trap.finish();
  }
  if (image_) {
    image_->data = nullptr;  // the segment is not Xlib's to free
    XDestroyImage(image_);
  }
  if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
  // Still set only when open() stopped between shmget and the attach request; otherwise removal
  // was requested there.
  if (shm_.shmid >= 0) shmctl(shm_.shmid, IPC_RMID, nullptr);
  conn_ = nullptr;
  shm_ = noSegment();
  attached_ = false;
  image_ = nullptr;
  damage_ = None;
  region_ = None;
  rrEvent_ = 0;
  hasFrame_ = false;
  dirty_ = true;
}

X11Capturer::X11Capturer(std::string displayName, bool plainOnly, Clock& clock)
    : name_(std::move(displayName)), clock_(clock), noFast_(plainOnly) {}

X11Capturer::~X11Capturer() {
  Close();
}

// A failure of the fast path is not returned: the plain path serves the same call, and only its
// error reaches the caller. On that path force has no effect, since it copies every time.
Error X11Capturer::Capture(const Display& d, Image& img, bool force) {
  plain_.desk.sync([this] {
    closeFast();
    retryAt_ = {};
    fails_ = 0;
  });
  if (conn_.broken()) {
    // The fast path goes first because its close() still asks the connection whether it is broken.
    closeFast();
    conn_.close();
  }
  if (!conn_.isOpen())
    if (auto e = conn_.open(name_); !e.ok()) return e;

  if (!noFast_ && clock_.now() >= retryAt_) {
    Error e = captureFast(d, img, force);
    if (e.ok() || e.is(errUnchanged())) {
      fails_ = 0;
      use("XShm", "");
      return e;
    }
    if (e.is(errNoFrameYet())) return plain_.capture(conn_, d, img);
    closeFast();
    fastFailed(e);
  }
  if (auto e = plain_.capture(conn_, d, img); !e.ok()) return e;
  use("XGetImage", reason_);
  return {};
}

Error X11Capturer::captureFast(const Display& d, Image& img, bool force) {
  // The image and the damage test are tied to one monitor's place and size, so another monitor, or
  // the same one moved, needs a fresh open.
  if (fast_ && !sameDisplay(fast_->display(), d)) closeFast();
  if (!fast_) {
    auto f = std::make_unique<ShmCapture>();
    if (auto e = f->open(conn_, d); !e.ok()) return e;
    // Stored only after a successful open; a failed one is destroyed on return and cleans up after
    // itself.
    fast_ = std::move(f);
  }
  return fast_->grab(img, force);
}

void X11Capturer::closeFast() {
  fast_.reset();
}

// fails_ counts failures since the last success. A layout change may be retried at once for the
// first two; a third in a row waits 15 seconds. Other errors wait 5, 10, 15 seconds and so on,
// reaching the 60 second limit at the twelfth.
void X11Capturer::fastFailed(const Error& e) {
  fails_ += 1;
  reason_ = "XShm: " + e.text();
  if (e.is(errScreenChanged()) && fails_ <= 2)
    retryAt_ = {};
  else if (e.is(errNotForFastCapture()))
    retryAt_ = clock_.now() + 30s;
  else
    retryAt_ = clock_.now() + std::min<Clock::duration>(fails_ * 5s, 60s);
}

void X11Capturer::use(const std::string& method, const std::string& why) {
  // Logs only a change of method, so a new reason for staying on XGetImage is not reported.
  if (method == method_) return;
  method_ = method;
  if (method == "XGetImage" && !why.empty())
    logf("Snimanje ekrana: XGetImage (%s)", why.c_str());
  else
    logf("Snimanje ekrana: %s", method.c_str());
}

// Not final: a later Capture() opens the connection again. The retry time and failure count
// survive, so a delay already running still applies.
void X11Capturer::Close() {
  closeFast();
  plain_.close();
  plain_.desk.release();
  conn_.close();
}

}  // namespace zevrin::x11
