/*
 * Walks sanitized UTF-8 while counting UTF-16 units, and cuts before the first character that
 * would overflow.
 */
#include "ui/utf16_field.h"

#include "core/utf8.h"

namespace zevrin::ui {

std::string fitUTF16(std::string_view text, size_t units) {
  // Otherwise units - 1 below would wrap around.
  if (units == 0) return "";
  const std::string clean = utf8::sanitize(text);
  size_t used = 0, i = 0;
  while (i < clean.size()) {
    auto [cp, len] = utf8::decode(clean, i);
    const size_t need = cp >= 0x10000 ? 2 : 1;
    if (used + need > units - 1) break;
    used += need;
    i += len;
  }
  return clean.substr(0, i);
}

}  // namespace zevrin::ui
