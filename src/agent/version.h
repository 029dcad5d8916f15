// The program's version and the platform it reports.
#pragma once

#include <string>

namespace zevrin {

// The program's version. It lives in program_version.cpp alone, so that an
// executable can be built with another one by compiling that file itself
// with ZEVRIN_VERSION set (the linker then takes no copy from the library).
extern const char* const kVersion;

// Operating system and architecture of this build, e.g. "linux/amd64".
std::string platformOS();
std::string platformArch();
std::string platformString();

}  // namespace zevrin
