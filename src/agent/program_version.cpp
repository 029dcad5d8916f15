// The program's version, in a file of its own: see version.h.
#include "agent/version.h"

#ifndef ZEVRIN_VERSION
#define ZEVRIN_VERSION "0.6.6"
#endif

namespace zevrin {

const char* const kVersion = ZEVRIN_VERSION;

}  // namespace zevrin
