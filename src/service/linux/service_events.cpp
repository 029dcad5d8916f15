/*
 * Merges three sources into one blocking wait(): the stop signals, read through a signalfd, and
 * two eventfds that other threads write to. Blocking the signals in the constructor keeps their
 * default action from ending the process and leaves them for the signalfd.
 */
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "service/service_events.h"

namespace zevrin::service {

struct ServiceEvents::Impl {
  sigset_t mask{};
  // The constructing thread's mask from before; the destructor puts it back for the thread that it
  // runs on, so both belong on the same thread.
  sigset_t previous{};
  int signals = -1;
  int restart = -1;
  int ownerGone = -1;
};

ServiceEvents::ServiceEvents() : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->mask);
  sigaddset(&impl_->mask, SIGTERM);
  sigaddset(&impl_->mask, SIGINT);
  pthread_sigmask(SIG_BLOCK, &impl_->mask, &impl_->previous);
  impl_->signals = ::signalfd(-1, &impl_->mask, SFD_CLOEXEC);
  impl_->restart = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->ownerGone = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ServiceEvents::~ServiceEvents() {
  ::close(impl_->signals);
  ::close(impl_->restart);
  ::close(impl_->ownerGone);
  pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
}

ServiceEvent ServiceEvents::wait() {
  for (;;) {
    // Checked in this order, so a stop wins over a restart that is pending at the same moment.
    pollfd p[3] = {
        {impl_->signals, POLLIN, 0}, {impl_->restart, POLLIN, 0}, {impl_->ownerGone, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing left to wait on: stopping is the safe answer.
      return ServiceEvent::Stop;
    }
    if (p[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(impl_->signals, &info, sizeof info) == sizeof info) return ServiceEvent::Stop;
    }
    if (p[1].revents & POLLIN) {
      uint64_t n = 0;
      // The read returns the whole count and resets it to 0, so three postRestart() calls before
      // it give a single Restart.
      if (::read(impl_->restart, &n, sizeof n) == sizeof n) return ServiceEvent::Restart;
    }
    if (p[2].revents & POLLIN) {
      uint64_t n = 0;
      if (::read(impl_->ownerGone, &n, sizeof n) == sizeof n) return ServiceEvent::OwnerGone;
    }
  }
}

void ServiceEvents::postRestart() {
  uint64_t one = 1;
  ssize_t n = ::write(impl_->restart, &one, sizeof one);
  (void)n;  // a full counter already holds a request
}

void ServiceEvents::postOwnerGone() {
  uint64_t one = 1;
  ssize_t n = ::write(impl_->ownerGone, &one, sizeof one);
  (void)n;  // a full counter already holds it
}

}  // namespace zevrin::service
