#include "core/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zevrin {

void setMemoryPolicy() {
#if defined(__GLIBC__)
  // Setting either ends the automatic raising of both.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
#endif
}

}  // namespace zevrin
