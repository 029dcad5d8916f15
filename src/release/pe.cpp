#include "release/pe.h"

#include "release/le_bytes.h"

namespace zevrin::release {

std::optional<PeLayout> parsePE(std::string_view b) {
  const uint64_t len = b.size();
  if (len < 64 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
  const uint64_t lfanew = getU32(b, 60);
  if (lfanew == 0 || len < 26 || lfanew > len - 26) return std::nullopt;
  if (b.substr(lfanew, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
  uint64_t count, dirs;
  switch (getU16(b, lfanew + 24)) {
    case 0x10B:
      count = lfanew + 116;
      dirs = lfanew + 120;
      break;
    case 0x20B:
      count = lfanew + 132;
      dirs = lfanew + 136;
      break;
    default:
      return std::nullopt;
  }
  if (len < dirs + 40 || getU32(b, count) <= 4) return std::nullopt;
  return PeLayout{lfanew + 88, dirs + 32, getU32(b, dirs + 32), getU32(b, dirs + 36)};
}

uint32_t peChecksum(std::string_view b, size_t checksumOffset) {
  uint64_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    auto byteAt = [&](size_t k) -> uint32_t {
      if (k >= b.size() || (k >= checksumOffset && k < checksumOffset + 4)) return 0;
      return static_cast<uint8_t>(b[k]);
    };
    sum += byteAt(i) | byteAt(i + 1) << 8;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + b.size());
}

}  // namespace zevrin::release
