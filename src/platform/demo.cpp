/*
 * Simulates a two-monitor computer: input calls are recorded under one mutex, and the drawing code
 * turns a snapshot of that record into a test picture. A capture goes from demoCapturer through
 * state(), which copies the record under the lock, to drawDemo, which then works without it. Size
 * changes reach the picture through the Display that the caller passes, because Displays() merges
 * in the overrides that SetMode() stores. Copied text leaves through the in-memory clipboard,
 * which has a mutex of its own.
 */
#include "platform/demo.h"

#include <algorithm>

#include "core/log.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace zevrin {

const std::map<std::string, std::vector<Mode>>& demoModes() {
  static const std::map<std::string, std::vector<Mode>> m = {
      {"DEMO1", {{1280, 720}, {1024, 576}, {800, 450}}},
      {"DEMO2", {{800, 600}, {640, 480}}},
  };
  return m;
}

namespace {

// The text in quotes for the log, cut after its first 100 characters.
std::string logText(const std::string& t) {
  // Advances by the length of each decoded character, so the cut falls between characters and not
  // inside a UTF-8 sequence.
  size_t end = 0;
  for (int n = 0; n < 100 && end < t.size(); ++n) end += utf8::decode(t, end).second;
  return quote(t.substr(0, end)) + (end < t.size() ? "…" : "");
}

}  // namespace

demoPlatform::demoPlatform(Clock::time_point start, Clock& clock)
    : start_(start),
      clock_(clock),
      clipboard_(std::make_shared<MemoryClipboard>([](const std::string& t) {
        logf("DEMO: međuspremnik %s (%zu znakova)", logText(t).c_str(), codePoints(t));
      })) {}

Result<std::vector<Display>> demoPlatform::Displays() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Display> list(2);
  list[0].Index = 0;
  list[0].W = 1280;
  list[0].H = 720;
  list[0].Primary = true;
  list[0].Name = "DEMO1";
  list[1].Index = 1;
  list[1].X = 1280;
  list[1].W = 800;
  list[1].H = 600;
  list[1].Name = "DEMO2";
  // An override replaces the built-in size only; position and name stay as set above.
  for (auto& d : list) {
    auto it = size_.find(d.Index);
    if (it != size_.end()) {
      d.W = it->second.W;
      d.H = it->second.H;
    }
  }
  return list;
}

Result<std::vector<Mode>> demoPlatform::Modes(const Display& d) {
  auto it = demoModes().find(d.Name);
  // An unknown display name gives an empty list, not an error.
  if (it == demoModes().end()) return std::vector<Mode>{};
  return it->second;
}

Error demoPlatform::SetMode(const Display& d, int64_t w, int64_t h) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    int64_t idx = d.Name == "DEMO2" ? 1 : 0;
    // A width of 0 drops the override, so the next Displays() reports the built-in size again.
    if (w != 0)
      size_[idx] = Mode{w, h};
    else
      size_.erase(idx);
  }
  logf("DEMO: rezolucija %s -> %lldx%lld", d.Name.c_str(), static_cast<long long>(w),
       static_cast<long long>(h));
  return {};
}

Error demoPlatform::MouseMove(const Display& d, int64_t x, int64_t y) {
  std::lock_guard<std::mutex> lk(mu_);
  mx_ = x;
  my_ = y;
  mdisp_ = d.Index;
  return {};
}

Error demoPlatform::MouseButton(int64_t b, bool down) {
  std::lock_guard<std::mutex> lk(mu_);
  // The input state passes 0..2 only; anything else is ignored here too.
  if (b >= 0 && b < 3) buttons_[static_cast<size_t>(b)] = down;
  return {};
}

Error demoPlatform::Wheel(int64_t, int64_t dy) {
  std::lock_guard<std::mutex> lk(mu_);
  wheel_ += dy;
  return {};
}

Error demoPlatform::Key(const std::string& name, bool down) {
  std::string copied;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Counts presses only; releases leave the bar in the picture unchanged.
    if (down) keys_ += 1;
    // Held keys are kept by name, so releasing one Control key while the other is down still
    // leaves Ctrl+C working.
    if (name == "ControlLeft" || name == "ControlRight") {
      if (down)
        controls_.insert(name);
      else
        controls_.erase(name);
    } else if (name == "KeyC" && down && !controls_.empty()) {
      copied = typed_;
    }
  }
  // Runs after mu_ is released, so the clipboard's mutex is not taken while this one is held. With
  // nothing typed yet, the clipboard keeps its content.
  if (!copied.empty()) {
    logf("DEMO: kopiran tekst %s", logText(copied).c_str());
    clipboard_->copy(copied);
  }
  return {};
}

Error demoPlatform::Text(const std::string& t) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    text_ += static_cast<int64_t>(codePoints(t));
    // Replaces the earlier text instead of appending, while text_ keeps the running total of
    // characters.
    typed_ = t;
  }
  logf("demo: primljen tekst %s", quote(t).c_str());
  return {};
}

Error demoPlatform::Lock() {
  logf("DEMO: zaključavanje računala");
  return {};
}

Result<std::unique_ptr<capturer>> demoPlatform::NewCapturer() {
  // The capturer keeps a reference to this platform, which must outlive it.
  return std::unique_ptr<capturer>(std::make_unique<demoCapturer>(*this));
}

void demoPlatform::fixElapsedMs(std::optional<int64_t> ms) {
  std::lock_guard<std::mutex> lk(mu_);
  fixedMs_ = ms;
}

demoPlatform::State demoPlatform::state() {
  std::lock_guard<std::mutex> lk(mu_);
  State s;
  s.mx = mx_;
  s.my = my_;
  s.mdisp = mdisp_;
  s.buttons = buttons_;
  s.keys = keys_;
  s.wheel = wheel_;
  s.text = text_;
  s.ms = fixedMs_
             ? *fixedMs_
             : std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_).count();
  return s;
}

Error demoCapturer::Capture(const Display& display, Image& img, bool) {
  drawDemo(display, p_.state(), img);
  return {};
}

namespace {

// Fills rows [y0, y1) and columns [x0, x1), clipped to the image.
void fill(Image& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint8_t r, uint8_t g,
          uint8_t b) {
  // Callers may pass coordinates outside the picture, such as a pointer cross at its edge; an
  // inverted or empty range draws nothing.
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  x1 = std::min<int64_t>(x1, img.W);
  y1 = std::min<int64_t>(y1, img.H);
  if (x0 >= x1) return;  // no pointer into the row past its end
  for (int64_t y = y0; y < y1; y++) {
    uint8_t* p = img.at(static_cast<int>(x0), static_cast<int>(y));
    for (int64_t x = x0; x < x1; x++, p += 4) {
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
}

}  // namespace

void drawDemo(const Display& d, const demoPlatform::State& s, Image& img) {
  const int64_t W = d.W, H = d.H;
  const int64_t ms = s.ms;
  // Tells the displays apart: index 0 gives 80, index 1 gives 120.
  const auto blue = static_cast<uint8_t>((40 * d.Index + 80) % 256);
  for (int y = 0; y < img.H; y++) {
    uint8_t* p = img.row(y);
    const auto g = static_cast<uint8_t>(H > 0 ? y * 255 / H : 0);
    for (int x = 0; x < img.W; x++, p += 4) {
      // White grid lines fall on every 100th row and column, starting with 0.
      if (x % 100 != 0 && y % 100 != 0) {
        p[0] = static_cast<uint8_t>(W > 0 ? x * 255 / W : 0);
        p[1] = g;
        p[2] = blue;
      } else {
        p[0] = p[1] = p[2] = 255;
      }
      p[3] = 255;
    }
  }
  // Moving block: crosses the picture once every 4 s.
  int64_t b = std::max<int64_t>(0, (W - 80) * (ms % 4000) / 4000);
  // With W = 1280 and ms = 5000 the left edge is 1200 * 1000 / 4000 = 300. The lower bound of 0
  // covers displays narrower than the block.
  fill(img, b, std::max<int64_t>(H / 2 - 40, 0), b + 80, H / 2 + 40, 250, 200, 0);
  // Seconds bar.
  fill(img, 0, H - 12, W * (ms % 1000) / 1000, H, 0, 200, 255);
  // Recorded input.
  fill(img, 10, 10, 10 + 8 * std::min<int64_t>(s.keys, 100), 30, 0, 255, 0);
  // The bar is 200 pixels wide at rest and changes by 4 per step: a wheel sum of 120 gives c = 10
  // and a right edge of 250. At -50 it vanishes, and at 100 it ends at 610.
  int64_t c = std::clamp<int64_t>(s.wheel / 12, -50, 100);
  fill(img, 10, 40, 210 + 4 * c, 60, 255, 0, 255);
  fill(img, 10, 70, 10 + 4 * std::min<int64_t>(s.text, 200), 90, 255, 255, 255);
  // Squares run leftwards from the right edge: at W = 1280, button 0 covers columns 1220 to 1269
  // and button 1 covers 1160 to 1209.
  for (int64_t i = 0; i < 3; i++)
    if (s.buttons[static_cast<size_t>(i)])
      fill(img, std::max<int64_t>(W - 60 * i - 60, 0), 10, W - 60 * i - 10, 60, 255, 0, 0);
  // mx stays -1 until the first move, so no cross is drawn before it; afterwards only the display
  // last pointed at shows one, with arms 31 pixels long and 3 thick.
  if (s.mx >= 0 && d.Index == s.mdisp) {
    fill(img, s.mx - 15, s.my - 1, s.mx + 16, s.my + 2, 0, 0, 0);
    fill(img, s.mx - 1, s.my - 15, s.mx + 2, s.my + 16, 0, 0, 0);
  }
}

}  // namespace zevrin
