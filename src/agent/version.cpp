/*
 * Picks the platform names at compile time from predefined macros; systems other than Windows and
 * Apple's report linux, and processors not listed report unknown.
 */
#include "agent/version.h"

namespace zevrin {

std::string platformOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string platformArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string platformString() {
  return platformOS() + "/" + platformArch();
}

}  // namespace zevrin
