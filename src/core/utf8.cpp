/*
 * Decodes and encodes UTF-8 and walks texts one code point at a time. decode() does all the
 * validation, and escape() and toU32() advance by the length it reports. sanitize() is escape()
 * with callbacks that replace only invalid bytes.
 */
#include "core/utf8.h"

namespace zevrin::utf8 {

// i must be below s.size(): the first byte is read unchecked.
std::pair<int, size_t> decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len;
  int cp;
  int min;
  // min is the smallest code point that needs this length; anything below it is an overlong form.
  if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // For example, c0 80 decodes to 0, below the min of 0x80, and is rejected.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {-1, 1};
  return {cp, len};
}

void append(std::string& out, int cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    // U+20AC becomes e2 82 ac.
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

void escape(std::string& out, std::string_view s, const Escapes& e) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decode(s, i);
    if (cp < 0) {
      // Only one byte is skipped, so a valid character right after a broken sequence is still
      // found.
      e.invalidByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (!e.codePoint(out, cp)) out.append(s.substr(i, len));
    i += len;
  }
}

std::string sanitize(std::string_view s) {
  static constexpr Escapes replaceInvalid = {
      [](std::string&, int) { return false; },
      [](std::string& out, unsigned char) { append(out, 0xfffd); },
  };
  std::string out;
  out.reserve(s.size());
  escape(out, s, replaceInvalid);
  return out;
}

std::u32string toU32(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decode(s, i);
    out += static_cast<char32_t>(cp < 0 ? 0xfffd : cp);
    i += cp < 0 ? 1 : len;
  }
  return out;
}

}  // namespace zevrin::utf8
