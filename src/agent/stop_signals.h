// SIGTERM and SIGINT as a request for an orderly stop. The handler does no
// work: it writes the signal's number into a pipe, and a watcher thread of
// this object reads it and calls onStop there, once.
#pragma once

#include <functional>

#include "core/thread.h"

namespace zevrin {

class StopSignals {
 public:
  // Installs the handlers; one object at a time per process.
  explicit StopSignals(std::function<void(int signal)> onStop);
  // Restores the default handlers and joins the watcher (after an onStop
  // under way has returned).
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::function<void(int)> onStop_;
  int wake_[2] = {-1, -1};  // ends the watcher
  Thread watcher_;
};

// "SIGTERM", "SIGINT", or the number.
const char* signalName(int signal);

}  // namespace zevrin
