#include "agent/process_start.h"

namespace zevrin {

namespace {
// Set during static initialisation, before any thread starts.
const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
}  // namespace

std::chrono::system_clock::time_point processStart() {
  return started;
}

}  // namespace zevrin
