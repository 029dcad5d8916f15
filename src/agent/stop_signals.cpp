#include "agent/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace zevrin {

namespace {

// The pipe the handler writes into: made once and never closed, so that a
// handler still running on another thread never writes into a reused
// descriptor.
int gSignalPipe[2] = {-1, -1};
volatile sig_atomic_t gSignalWrite = -1;

extern "C" void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe already holds a stop request.
  if (gSignalWrite >= 0) (void)!::write(gSignalWrite, &b, 1);
  errno = saved;
}

bool signalPipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) gSignalWrite = gSignalPipe[1];
  });
  return gSignalWrite >= 0;
}

constexpr int kSignals[] = {SIGTERM, SIGINT};

void setHandlers(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : kSignals) ::sigaction(s, &sa, nullptr);
}

}  // namespace

const char* signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "?";
  }
}

StopSignals::StopSignals(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
  // Without pipes the signals keep their default action.
  if (!signalPipe() || ::pipe2(wake_, O_CLOEXEC) != 0) return;
  unsigned char stale;
  while (::read(gSignalPipe[0], &stale, 1) == 1) {
  }
  setHandlers(onSignal);
  watcher_ = Thread([this] {
    pollfd fds[2] = {{gSignalPipe[0], POLLIN, 0}, {wake_[0], POLLIN, 0}};
    bool stopped = false;
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      unsigned char b = 0;
      if (fds[0].revents && ::read(gSignalPipe[0], &b, 1) == 1 && !stopped) {
        stopped = true;
        if (onStop_) onStop_(b);
      }
    }
  });
}

StopSignals::~StopSignals() {
  if (!watcher_.joinable()) return;
  setHandlers(SIG_DFL);
  (void)!::write(wake_[1], "x", 1);
  watcher_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

}  // namespace zevrin
