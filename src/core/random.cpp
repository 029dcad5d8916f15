/*
 * Draws bytes from OpenSSL and shapes them into numbers and text, ending the process when OpenSSL
 * gives none.
 */
#include "core/random.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace zevrin {

static void fill(unsigned char* p, int n) {
  if (RAND_bytes(p, n) != 1) std::abort();  // no safe way on without randomness
}

uint32_t randomBelow(uint32_t n) {
  if (n <= 1) return 0;
  // Reject the top of the range that does not divide evenly.
  uint32_t limit = UINT32_MAX - (UINT32_MAX % n + 1) % n;
  // For n = 10, 2^32 leaves a remainder of 6, so limit is 4294967289 and the top six values are
  // drawn again. For n = 8 the remainder is 0 and nothing is rejected.
  for (;;) {
    uint32_t v;
    fill(reinterpret_cast<unsigned char*>(&v), sizeof v);
    if (v <= limit) return v % n;
  }
}

std::string randomPassword(int n) {
  static constexpr char kAlphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
  static_assert(sizeof kAlphabet - 1 == 31);
  std::string out;
  for (int i = 0; i < n; ++i) out += kAlphabet[randomBelow(31)];
  return out;
}

std::string randomHex(int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) {
    unsigned char b;
    fill(&b, 1);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string randomDigits(int n) {
  std::string out;
  // The first digit is 1 to 9, so four digits give 9000 possible results.
  for (int i = 0; i < n; ++i)
    out += static_cast<char>('0' + (i == 0 ? 1 + randomBelow(9) : randomBelow(10)));
  return out;
}

}  // namespace zevrin
