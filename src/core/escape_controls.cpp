/*
 * Makes control characters and invalid bytes visible by giving utf8::escape two callbacks, one for
 * code points and one for stray bytes.
 */
#include "core/escape_controls.h"

#include "core/strings.h"
#include "core/utf8.h"

namespace zevrin {

namespace {

bool controlEscape(std::string& out, int cp) {
  switch (cp) {
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7f) {
    out += sprintf("\\x%02x", cp);
    return true;
  }
  if (cp >= 0x80 && cp <= 0x9f) {
    out += sprintf("\\u%04x", cp);
    return true;
  }
  return false;
}

}  // namespace

std::string escapeControls(std::string_view s) {
  static constexpr utf8::Escapes controls = {
      controlEscape,
      [](std::string& out, unsigned char b) { out += sprintf("\\x%02x", b); },
  };
  std::string out;
  // Only a starting size: an escaped line feed takes two bytes instead of one.
  out.reserve(s.size());
  utf8::escape(out, s, controls);
  return out;
}

}  // namespace zevrin
