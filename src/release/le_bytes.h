// Little-endian integers in byte buffers, for the fixed layouts of program
// files and their trailers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zevrin::release {

// Bytes 34 12 read as 0x1234. The caller must make sure that at + 1 lies inside b, as the index is
// not checked.
inline uint16_t getU16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

inline uint32_t getU32(std::string_view b, size_t at) {
  // Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more never reaches
  // an int's sign bit.
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Overwrites four bytes that must already exist; appendU32 grows the buffer first.
inline void putU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

inline void appendU32(std::string& b, uint32_t v) {
  b.resize(b.size() + 4);
  putU32(b, b.size() - 4, v);
}

}  // namespace zevrin::release
