/*
 * Formats, trims, splits, escapes and changes the case of text held as bytes. Some helpers decode
 * UTF-8 and work on code points: trimSpace, codePoints, upperFirst and the escaping behind quote
 * and escapeControls. Others work byte by byte: toLower, equalFold, splitFields and percentDecode.
 * The two escaping functions share quoteEscape, which decides how a code point is written, so a
 * change there shows in both quoted text and log lines.
 */
#include "core/strings.h"

#include <cctype>
#include <cstdio>

#include "core/utf8.h"

namespace zevrin {

std::string vsprintf(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  // The first pass only measures. It uses up the va_list it is given, so it gets a copy and ap
  // stays fresh for the second pass. An empty result and a format error both return an empty
  // string.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte is the terminating zero, which lands on the string's own terminator.
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vsprintf(fmt, ap);
  va_end(ap);
  return s;
}

// White space as Unicode defines it: the ASCII blanks, NEL, no-break space
// and the space separators.
static bool isSpace(int cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  // These starting values mean that nothing was found: b stays behind e only once a non-space is
  // seen, so blank or empty text gives an empty string. An invalid byte counts as text and is
  // kept.
  size_t b = s.size(), e = 0;  // the first and past the last non-space
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = utf8::decode(s, i);
    if (cp < 0 || !isSpace(cp)) {
      if (b == s.size()) b = i;
      e = i + len;
    }
    i += len;
  }
  return b < e ? std::string(s.substr(b, e - b)) : std::string();
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Folding goes byte by byte and never changes a length, so texts of different lengths cannot
  // match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view x) {
  // The size test must come first: with s shorter than x the subtraction would wrap around and
  // substr would throw.
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    // Bytes of multi-byte characters are negative here, never a blank.
    while (i < s.size() && isSpace(static_cast<signed char>(s[i]))) ++i;
    size_t b = i;
    while (i < s.size() && !isSpace(static_cast<signed char>(s[i]))) ++i;
    // Trailing blanks leave i equal to b, and no empty field is added: " a  b " gives "a" and "b".
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percentDecode(std::string_view s) {
  static const Error bad = Error::make("neispravan znak % u adresi");
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it. For "%41"
    // the digits 4 and 1 give 65, which is "A".
    if (i + 2 >= s.size()) return bad;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return bad;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step passes the percent sign. Decoded text is not
    // looked at again, so "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

// Whether %q shows a code point as it is: not a control, format, private-use
// or non-ASCII space character.
static bool printable(int cp) {
  struct Range {
    int lo, hi;
  };
  static constexpr Range hidden[] = {
      {0x80, 0x9f},       {0xa0, 0xa0},        {0xad, 0xad},       {0x600, 0x605},
      {0x61c, 0x61c},     {0x6dd, 0x6dd},      {0x70f, 0x70f},     {0x1680, 0x1680},
      {0x180e, 0x180e},   {0x2000, 0x200f},    {0x2028, 0x202f},   {0x205f, 0x2064},
      {0x2066, 0x206f},   {0x3000, 0x3000},    {0xe000, 0xf8ff},   {0xfeff, 0xfeff},
      {0xfff9, 0xfffb},   {0x110bd, 0x110bd},  {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
      {0xe0001, 0xe007f}, {0xf0000, 0x10ffff},
  };
  for (auto& r : hidden)
    if (cp >= r.lo && cp <= r.hi) return false;
  return true;
}

// The escapes of %q for one valid code point.
static bool quoteEscape(std::string& out, int cp) {
  switch (cp) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (cp < 0x20 || cp == 0x7f) {
        out += sprintf("\\x%02x", cp);
      } else if (!printable(cp)) {
        out += cp > 0xffff ? sprintf("\\U%08x", cp) : sprintf("\\u%04x", cp);
      } else {
        // False means that nothing was appended and the character needs no escape.
        return false;
      }
  }
  return true;
}

std::string quote(std::string_view s) {
  static constexpr utf8::Escapes quoteEscapes = {
      quoteEscape,
      [](std::string& out, unsigned char b) { out += sprintf("\\x%02x", b); },
  };
  std::string out = "\"";
  utf8::escape(out, s, quoteEscapes);
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  // The quote and the backslash are sorted out before quoteEscape can see them, as it would escape
  // both.
  static constexpr utf8::Escapes controlEscapes = {
      [](std::string& out, int cp) { return cp != '"' && cp != '\\' && quoteEscape(out, cp); },
      [](std::string& out, unsigned char b) { out += sprintf("\\x%02x", b); },
  };
  std::string out;
  out.reserve(s.size());
  utf8::escape(out, s, controlEscapes);
  return out;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = utf8::decode(s, i);
    // An invalid byte moves on by one, so each such byte counts and the loop always advances.
    i += cp < 0 ? 1 : len;
    ++n;
  }
  return n;
}

static int upperCodePoint(int cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 32;
  // 0xf7 is the division sign, which sits among the letters but has no upper case.
  if ((cp >= 0xe0 && cp <= 0xfe && cp != 0xf7)) return cp - 0x20;
  if (cp == 0xff) return 0x178;
  // Latin Extended-A: pairs of upper and lower case, upper first.
  if (cp >= 0x100 && cp <= 0x17f && cp != 0x131 && cp != 0x138 && cp != 0x149 && cp != 0x17f) {
    // The pairs change parity within the block. U+0161 is odd in a stretch where capitals are even
    // and becomes U+0160; U+017E is even where capitals are odd and becomes U+017D.
    bool upperEven = (cp < 0x139) || (cp > 0x148 && cp < 0x179);
    if (upperEven) return cp % 2 ? cp - 1 : cp;
    return cp % 2 ? cp : cp - 1;
  }
  if (cp >= 0x3b1 && cp <= 0x3c9 && cp != 0x3c2) return cp - 0x20;
  if (cp >= 0x430 && cp <= 0x44f) return cp - 0x20;
  if (cp >= 0x450 && cp <= 0x45f) return cp - 0x50;
  return cp;
}

std::string upperFirst(std::string_view s) {
  if (s.empty()) return {};
  auto [cp, len] = utf8::decode(s, 0);
  // Text that starts with an invalid byte comes back unchanged.
  if (cp < 0) return std::string(s);
  std::string out;
  utf8::append(out, upperCodePoint(cp));
  out.append(s.substr(len));
  return out;
}

std::string boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace zevrin
