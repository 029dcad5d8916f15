// The few fields of a PE image (a Windows program file) that hold its
// code-signing certificate table and its checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zevrin::release {

struct PeLayout {
  size_t checksumOffset;  // CheckSum of the optional header
  size_t securityOffset;  // the Security data directory entry (offset, then size)
  uint32_t tableOffset;   // file offset of the certificate table
  uint32_t tableSize;     // its size in bytes
};

// Locates the fields in a byte image; nothing when it is not a PE32 or PE32+
// image with a Security data directory.
std::optional<PeLayout> parsePE(std::string_view image);

// The standard PE checksum of image, the four bytes at checksumOffset counted
// as zero: the 16-bit little-endian words summed with end-around carry, plus
// the length of the image.
uint32_t peChecksum(std::string_view image, size_t checksumOffset);

}  // namespace zevrin::release
