/*
 * Builds socket paths from the run directory, which is read from the environment at each call, and
 * a name chosen by quick.
 */
#include "local/pipe_names.h"

#include <cstdlib>

namespace zevrin::local {

std::string runDir() {
  const char* dir = std::getenv("ZEVRIN_RUN_DIR");
  return dir && *dir ? dir : kDefaultRunDir;
}

std::string statusPipePath(bool quick) {
  return runDir() + "/" + (quick ? kQuickStatusPipe : kStatusPipe);
}

std::string servicePipePath(bool quick) {
  return runDir() + "/" + (quick ? kQuickServicePipe : kServicePipe);
}

}  // namespace zevrin::local
