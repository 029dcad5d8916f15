// The process's access to displays, capture and input. Two implementations:
// the synthetic demo platform and the real desktop of the build's system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/image.h"

namespace zevrin {

struct Mode {
  int64_t W = 0, H = 0;
  bool operator==(const Mode&) const = default;
};

struct Display {
  int64_t Index = 0;
  int64_t X = 0, Y = 0;  // never written to JSON
  int64_t W = 0, H = 0;
  bool Primary = false;
  std::string Name;
  std::vector<Mode> Modes;  // "modes", left out when empty
  bool Changed = false;     // "changed", left out when false
  bool operator==(const Display&) const = default;
};

// JSON forms sent to technicians.
std::string encodeMode(const Mode& m);
std::string encodeDisplay(const Display& d);
std::string encodeDisplays(const std::vector<Display>& list);

// Shared errors, recognised by identity.
const Error& errUnchanged();   // "ekran se nije promijenio"
const Error& errNoFrameYet();  // the fast capture path has no picture yet
const Error& errNotForFastCapture();
const Error& errNoDisplay();  // "nije pronađen nijedan monitor"

class capturer {
 public:
  virtual ~capturer() = default;
  // Fills img (exactly display.W x display.H, resized by the caller) with the
  // monitor's picture, alpha 255. errUnchanged() when nothing changed since the
  // last successful call and force is false.
  virtual Error Capture(const Display& display, Image& img, bool force) = 0;
  virtual void Close() = 0;
  // The capture method last used, empty when unknown.
  virtual std::string Method() { return ""; }
};

class videoEncoder {
 public:
  virtual ~videoEncoder() = default;
  virtual void Close() = 0;
  struct Frame {
    std::string bytes;  // one access unit, Annex B
    bool key = false;
  };
  virtual Result<Frame> Encode(const Image& img, bool keyframe) = 0;
  virtual void SetQuality(int quality) = 0;
  virtual std::pair<int, int> Size() = 0;
};

class platform {
 public:
  virtual ~platform() = default;
  virtual Result<std::vector<Display>> Displays() = 0;
  virtual Error Init() = 0;
  virtual Error Key(const std::string& name, bool down) = 0;
  virtual Error Lock() = 0;
  virtual Result<std::vector<Mode>> Modes(const Display& d) = 0;
  virtual Error MouseButton(int64_t button, bool down) = 0;
  virtual Error MouseMove(const Display& d, int64_t x, int64_t y) = 0;
  virtual Result<std::unique_ptr<capturer>> NewCapturer() = 0;
  virtual Error SetMode(const Display& d, int64_t w, int64_t h) = 0;
  virtual void SetTitle(const std::string& text) = 0;
  virtual Error Text(const std::string& text) = 0;
  virtual Error Wheel(int64_t dx, int64_t dy) = 0;
};

// The process-wide platform, chosen before Init and never replaced.
platform& activePlatform();
void setActivePlatform(std::shared_ptr<platform> p);

}  // namespace zevrin
