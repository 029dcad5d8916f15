// Small synthetic PE images for the tests: a valid header layout, one
// section of filler bytes and a code-signing certificate table at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zevrin::release_test {

struct PeImageSpec {
  bool pe32plus = true;
  uint32_t lfanew = 0x80;
  size_t bodySize = 3000;      // section bytes before the certificate table
  size_t certDataSize = 1234;  // bytes of certificate data in the one entry
};

struct PeImage {
  std::string bytes;
  uint32_t lfanew = 0;
  size_t checksumOffset = 0;
  size_t securityOffset = 0;
  uint32_t tableOffset = 0;
  uint32_t tableSize = 0;    // a multiple of 8
  uint32_t entryLength = 0;  // dwLength of the entry, <= tableSize
};

// A code-signed image as a release would have it: the table ends the file,
// the checksum is correct.
PeImage makeSignedPE(const PeImageSpec& spec = {});

}  // namespace zevrin::release_test
