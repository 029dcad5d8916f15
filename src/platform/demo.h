// The synthetic platform of the demo option: two invented monitors, a drawn
// test picture instead of a capture, input that is only recorded so that
// the picture can show it, and a clipboard in memory. Ctrl+C on the demo
// computer copies the text last typed on it, as its user would.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "platform/memory_clipboard.h"
#include "platform/platform.h"

namespace zevrin {

// Display name -> the resolutions that a technician may choose.
const std::map<std::string, std::vector<Mode>>& demoModes();

class demoPlatform : public platform {
 public:
  // start: when the platform was created; the picture's motion counts from it.
  explicit demoPlatform(Clock::time_point start = systemClock().now(),
                        Clock& clock = systemClock());

  Result<std::vector<Display>> Displays() override;
  Error Init() override { return {}; }
  Error Key(const std::string& name, bool down) override;
  Error Lock() override;
  Result<std::vector<Mode>> Modes(const Display& d) override;
  Error MouseButton(int64_t button, bool down) override;
  Error MouseMove(const Display& d, int64_t x, int64_t y) override;
  Result<std::unique_ptr<capturer>> NewCapturer() override;
  Error SetMode(const Display& d, int64_t w, int64_t h) override;
  void SetTitle(const std::string&) override {}
  Error Text(const std::string& text) override;
  Error Wheel(int64_t dx, int64_t dy) override;

  // The demo computer's clipboard (for the process's clipboard thread).
  std::shared_ptr<MemoryClipboard> clipboard() const { return clipboard_; }

  // Tests: the elapsed milliseconds that the picture uses from now on
  // (nullopt returns to the clock).
  void fixElapsedMs(std::optional<int64_t> ms);

  // A copy of the recorded state, as the picture draws it.
  struct State {
    int64_t mx = -1, my = 0, mdisp = 0;
    std::array<bool, 3> buttons{};
    int64_t keys = 0, wheel = 0, text = 0;
    int64_t ms = 0;  // elapsed since start
  };
  State state();

 private:
  std::mutex mu_;
  int64_t mx_ = -1, my_ = 0;
  int64_t mdisp_ = 0;
  std::array<bool, 3> buttons_{};
  int64_t keys_ = 0;
  int64_t wheel_ = 0;
  int64_t text_ = 0;
  Clock::time_point start_;
  Clock& clock_;
  std::optional<int64_t> fixedMs_;
  std::map<int64_t, Mode> size_;
  std::set<std::string> controls_;  // Control keys held
  std::string typed_;               // the text last typed
  const std::shared_ptr<MemoryClipboard> clipboard_;
};

class demoCapturer : public capturer {
 public:
  explicit demoCapturer(demoPlatform& p) : p_(p) {}
  Error Capture(const Display& display, Image& img, bool force) override;
  void Close() override {}

 private:
  demoPlatform& p_;
};

// Draws the demo picture of display d with the given state into img.
void drawDemo(const Display& d, const demoPlatform::State& s, Image& img);

}  // namespace zevrin
