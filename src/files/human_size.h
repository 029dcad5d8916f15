// Byte counts as people read them in log lines.
#pragma once

#include <cstdint>
#include <string>

namespace zevrin::files {

// "%d B" below 1024, "%.0f kB" below 1 MiB, "%.1f MB" below 1 GiB, then
// "%.1f GB" (binary units; halves round to the even neighbour).
std::string humanSize(int64_t n);

}  // namespace zevrin::files
