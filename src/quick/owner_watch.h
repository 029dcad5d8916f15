// Watches the one-time launcher's process: onGone is called once, on the
// watch's own thread, when the process has ended, or at once when it cannot
// be watched (it does not exist). A seam: on Linux a pidfd.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "core/error.h"

namespace zevrin::quick {

class OwnerWatch {
 public:
  virtual ~OwnerWatch() = default;
};

// The watch until destroyed; onGone(error) gets why the process could not
// be watched, or no error when it ended.
std::unique_ptr<OwnerWatch> watchOwner(pid_t pid, std::function<void(const Error&)> onGone);

}  // namespace zevrin::quick
