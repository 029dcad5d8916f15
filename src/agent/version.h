// The program's version and the platform it reports.
#pragma once

#include <string>

namespace zevrin {

inline constexpr const char* kVersion = "0.6.6";

// Operating system and architecture of this build, e.g. "linux/amd64".
std::string platformOS();
std::string platformArch();
std::string platformString();

}  // namespace zevrin
