// Cryptographic randomness.
#pragma once

#include <cstdint>
#include <string>

namespace zevrin {

// Uniform over [0, n) from the system's cryptographic source, without modulo bias.
uint32_t randomBelow(uint32_t n);
// n characters drawn uniformly from "abcdefghjkmnpqrstuvwxyz23456789".
std::string randomPassword(int n);
// n random bytes as lower-case hexadecimal (2n characters).
std::string randomHex(int n);
// Digits only, n characters, the first not "0".
std::string randomDigits(int n);

}  // namespace zevrin
