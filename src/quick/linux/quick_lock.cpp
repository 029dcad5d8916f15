/*
 * Keeps one-time support to a single running instance with an exclusive flock on a file in the run
 * directory. The kernel drops the lock when the descriptor is closed or the process dies, so a
 * file left behind blocks nobody.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "local/pipe_names.h"
#include "quick/quick_lock.h"

namespace zevrin::quick {

namespace {

class FileLock : public QuickLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

const Error& errQuickRunning() {
  static const Error e =
      Error::make("jednokratna pomoć je već pokrenuta (pogledajte otvorene prozore)");
  return e;
}

Result<std::unique_ptr<QuickLock>> takeQuickLock() {
  // The mkdir result is not looked at: the directory usually exists already, and a real failure
  // shows up in the open below.
  const std::string dir = local::runDir();
  ::mkdir(dir.c_str(), local::kRunDirMode);
  const std::string path = dir + "/ZevrinAgentQuick.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A null lock is a success without a lock; the caller gets an error only when another instance
  // holds it.
  if (fd < 0) return std::unique_ptr<QuickLock>();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return errQuickRunning();
    return std::unique_ptr<QuickLock>();
  }
  return std::unique_ptr<QuickLock>(std::make_unique<FileLock>(fd));
}

}  // namespace zevrin::quick
