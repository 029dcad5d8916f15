/*
 * Runs one thread that holds a system bus connection, subscribes to logind's signals and turns
 * them into calls of onChange. The handler merely sets a flag, and loop() makes the call once the
 * queued messages are processed, so a burst of signals becomes one call. When the connection
 * fails, the loop reports a change and connects anew after a pause. An eventfd polled beside the
 * bus ends the thread.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>

#include "core/thread.h"
#include "service/session_watch.h"

namespace zevrin::service {

namespace {

constexpr int kReconnectMs = 3000;

// logind's signals that change which session has the console.
const char* const kMatches[] = {
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',"
    "member='SessionNew'",
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',"
    "member='SessionRemoved'",
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1/seat/seat0',"
    "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
};

class LogindWatch : public SessionWatch {
 public:
  explicit LogindWatch(std::function<void()> onChange)
      : onChange_(std::move(onChange)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started in the body, when all the members that loop() uses have been initialised.
    thread_ = Thread([this] { loop(); });
  }
  ~LogindWatch() override {
    uint64_t one = 1;
    // Nothing reads this counter, so the wake-up stays visible even if the thread is busy in
    // onChange now. The join then waits for that call to return, and wake_ is closed when no poll
    // can use it any more.
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
    thread_.join();
    ::close(wake_);
  }

 private:
  static int onSignal(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<LogindWatch*>(self)->changed_ = true;
    return 0;
  }

  // Waits up to ms for the wake-up or fd; false when woken (time to end).
  bool waitFor(int fd, short events, int ms) {
    pollfd p[2] = {{wake_, POLLIN, 0}, {fd, events, 0}};
    ::poll(p, fd >= 0 ? 2 : 1, ms);
    // A timeout or an interrupted poll leaves revents at 0 and also gives true; the caller just
    // goes round again.
    return (p[0].revents & POLLIN) == 0;
  }

  void loop() {
    for (;;) {
      sd_bus* bus = nullptr;
      bool ok = sd_bus_open_system(&bus) >= 0;
      for (const char* m : kMatches) {
        if (ok && sd_bus_add_match(bus, nullptr, m, &LogindWatch::onSignal, this) < 0) ok = false;
      }
      while (ok) {
        int r;
        // Positive means that a message was handled and more may wait, 0 that the queue is empty,
        // and negative that the connection is lost.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) break;
        if (changed_) {
          changed_ = false;
          onChange_();
        }
        uint64_t usec = 0;
        int ms = -1;
        // While the bus has a deadline pending, the wait is cut to 100 ms so that sd_bus_process()
        // gets to handle it; otherwise it lasts until traffic or the wake-up.
        if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX) ms = 100;
        short events = static_cast<short>(sd_bus_get_events(bus));
        if (!waitFor(sd_bus_get_fd(bus), events, ms)) {
          sd_bus_flush_close_unref(bus);
          return;
        }
      }
      sd_bus_flush_close_unref(bus);
      // The bus went (or never came): a change may have been missed.
      onChange_();
      // Without a bus, onChange therefore runs about every 3 s, once for each failed attempt.
      if (!waitFor(-1, 0, kReconnectMs)) return;
    }
  }

  std::function<void()> onChange_;
  int wake_;
  bool changed_ = false;  // only touched on the watch's thread
  Thread thread_;
};

}  // namespace

std::unique_ptr<SessionWatch> watchSessions(std::function<void()> onChange) {
  return std::make_unique<LogindWatch>(std::move(onChange));
}

}  // namespace zevrin::service
