#include "files/human_size.h"

#include "core/strings.h"

namespace zevrin::files {

std::string humanSize(int64_t n) {
  // printf rounds the exact binary value to nearest, ties to even.
  if (n < 1024) return sprintf("%lld B", static_cast<long long>(n));
  if (n < 1048576) return sprintf("%.0f kB", static_cast<double>(n) / 1024);
  if (n < 1073741824) return sprintf("%.1f MB", static_cast<double>(n) / 1048576);
  return sprintf("%.1f GB", static_cast<double>(n) / 1073741824);
}

}  // namespace zevrin::files
