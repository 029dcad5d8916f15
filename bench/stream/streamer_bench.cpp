// The streamer on an unchanged screen at 15 fps: CPU time of the process
// per second of wall time over a few seconds, once with a capturer that
// reports "unchanged" and once with a capturer that redraws the same
// 1920 x 1080 picture every time (so that change detection does the work).
// For comparison, the same with a window that moves on every capture (so
// that every frame encodes tiles on the worker pool).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "desktop.h"
#include "platform/platform.h"
#include "stream/streamer.h"
#include "stream/tiles.h"

using namespace zevrin;
using namespace std::chrono_literals;

namespace {

class NullChannel : public ScreenChannel {
 public:
  bool isOpen() const override { return true; }
  Error sendBinary(std::string_view b) override {
    bytes += b.size();
    return {};
  }
  uint64_t bufferedAmount() const override { return 0; }
  std::atomic<uint64_t> bytes{0};
};

class StillPlatform : public platform {
 public:
  enum class Screen { Unchanged, Redrawn, Moving };
  explicit StillPlatform(Screen kind) : kind_(kind), picture_(bench::desktopPicture(1920, 1080)) {}
  Result<std::vector<Display>> Displays() override {
    Display d;
    d.W = 1920;
    d.H = 1080;
    d.Primary = true;
    d.Name = "BENCH";
    return std::vector<Display>{d};
  }
  Error Init() override { return {}; }
  Error Key(const std::string&, bool) override { return {}; }
  Error Lock() override { return {}; }
  Result<std::vector<Mode>> Modes(const Display&) override { return std::vector<Mode>{}; }
  Error MouseButton(int64_t, bool) override { return {}; }
  Error MouseMove(const Display&, int64_t, int64_t) override { return {}; }
  Result<std::unique_ptr<capturer>> NewCapturer() override {
    return std::unique_ptr<capturer>(std::make_unique<Cap>(*this));
  }
  Error SetMode(const Display&, int64_t, int64_t) override { return {}; }
  void SetTitle(const std::string&) override {}
  Error Text(const std::string&) override { return {}; }
  Error Wheel(int64_t, int64_t) override { return {}; }

 private:
  struct Cap : capturer {
    explicit Cap(StillPlatform& p) : p(p) {}
    Error Capture(const Display&, Image& img, bool force) override {
      if (p.kind_ == Screen::Unchanged && !force) return errUnchanged();
      std::memcpy(img.pix.data(), p.picture_.pix.data(), img.pix.size());
      if (p.kind_ == Screen::Moving) {
        // A 480 x 320 window with text-like stripes, 16 px further each time.
        const int x0 = 100 + (frame * 16) % 1200, y0 = 300;
        for (int y = y0; y < y0 + 320; y++)
          for (int x = x0; x < x0 + 480; x++) {
            uint8_t* q = img.at(x, y);
            q[0] = q[1] = q[2] = ((x + y) / 3) % 2 ? 240 : 30;
          }
        frame++;
      }
      return {};
    }
    void Close() override {}
    StillPlatform& p;
    int frame = 0;
  };
  Screen kind_;
  Image picture_;
};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void measure(const char* what, StillPlatform::Screen kind) {
  setActivePlatform(std::make_shared<StillPlatform>(kind));
  auto ch = std::make_shared<NullChannel>();
  streamer s(70, 15, false);
  std::thread t([&] { s.run(ch); });
  std::this_thread::sleep_for(1s);  // first (full) frame and warm-up
  uint64_t bytes0 = ch->bytes;
  double c0 = cpuSeconds();
  auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);
  double cpu = cpuSeconds() - c0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  uint64_t sent = ch->bytes - bytes0;
  s.stop();
  t.join();
  std::printf("%s: CPU %.2f ms per second (ratio %.4f), %llu bytes sent\n", what, 1000 * cpu / wall,
              cpu / wall, static_cast<unsigned long long>(sent));
}

}  // namespace

int main() {
  sharedPool();  // the workers exist before measuring
  measure("capturer reports unchanged", StillPlatform::Screen::Unchanged);
  measure("capturer redraws the same picture", StillPlatform::Screen::Redrawn);
  measure("a window moves on every capture", StillPlatform::Screen::Moving);
  setActivePlatform(nullptr);
  return 0;
}
