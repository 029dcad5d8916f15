// UTF-8 decoding and encoding of single code points.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zevrin::utf8 {

// Decodes the code point at s[i]: (code point, length), or (-1, 1) for an
// invalid or truncated sequence.
std::pair<int, size_t> decode(std::string_view s, size_t i);
void append(std::string& out, int cp);
// Replaces invalid sequences with U+FFFD.
std::string sanitize(std::string_view s);
// Code points of s (invalid bytes become U+FFFD).
std::u32string toU32(std::string_view s);

}  // namespace zevrin::utf8
