/*
 * Waits on a background thread for a process to end, using a pidfd for the process and an eventfd
 * for the request to stop. Whichever becomes readable first ends the thread, and the process
 * ending is reported through the callback.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/files.h"
#include "core/strings.h"
#include "core/thread.h"
#include "quick/owner_watch.h"

namespace zevrin::quick {

namespace {

class PidfdWatch : public OwnerWatch {
 public:
  PidfdWatch(pid_t pid, std::function<void(const Error&)> onGone)
      : stop_(::eventfd(0, EFD_CLOEXEC)) {
    // Opened here rather than on the thread, so the descriptor is tied to the process that has
    // this pid now, even if the number is reused later.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // errno is kept per thread, so the new thread could not read this value itself.
    const int openErr = errno;
    thread_ = Thread([this, pidfd, openErr, onGone = std::move(onGone)] {
      if (pidfd < 0) {
        onGone(Error::make(sysErrorText(openErr)));
        return;
      }
      for (;;) {
        pollfd p[2] = {{pidfd, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        // Checked before the pidfd: if both are ready, the destruction wins and onGone is not
        // called.
        if (p[1].revents) break;  // the watch is being destroyed
        if (p[0].revents) {
          ::close(pidfd);
          onGone({});
          return;
        }
      }
      ::close(pidfd);
    });
  }
  ~PidfdWatch() override {
    uint64_t one = 1;
    ssize_t n = ::write(stop_, &one, sizeof one);
    (void)n;  // a full counter already says stop
    // The join must come before closing stop_, which the thread may still be polling. It also
    // means that onGone must not destroy the watch, since it runs on the thread being joined.
    thread_.join();
    ::close(stop_);
  }

 private:
  const int stop_;
  Thread thread_;
};

}  // namespace

std::unique_ptr<OwnerWatch> watchOwner(pid_t pid, std::function<void(const Error&)> onGone) {
  return std::make_unique<PidfdWatch>(pid, std::move(onGone));
}

}  // namespace zevrin::quick
