// UTF-8: decoding and encoding of single code points, and the one walk over
// a text that escapers and sanitizers share.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zevrin::utf8 {

// Decodes the code point at s[i]: (code point, length), or (-1, 1) for an
// invalid or truncated sequence.
std::pair<int, size_t> decode(std::string_view s, size_t i);
void append(std::string& out, int cp);

// What escape() writes in place of the characters a text may not hold as
// they stand.
struct Escapes {
  // Appends the escape for the code point cp and returns true, or returns
  // false to keep the character as it is.
  bool (*codePoint)(std::string& out, int cp);
  // Appends what stands for a byte that begins no valid sequence (overlong
  // forms, surrogates, code points past U+10FFFF, cut-off sequences and
  // stray continuation bytes); each such byte comes on its own.
  void (*invalidByte)(std::string& out, unsigned char b);
};
// Appends s to out with the escapes of e.
void escape(std::string& out, std::string_view s, const Escapes& e);

// Replaces invalid sequences with U+FFFD.
std::string sanitize(std::string_view s);
// Code points of s (invalid bytes become U+FFFD).
std::u32string toU32(std::string_view s);

}  // namespace zevrin::utf8
