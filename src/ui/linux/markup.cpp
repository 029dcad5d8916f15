/*
 * Copies the text piece by piece: plain stretches and the parts of each complete anchor are
 * escaped separately, and only the anchor's own tags are written unescaped.
 */
#include "ui/linux/markup.h"

#include <glib.h>

namespace zevrin::ui {

namespace {

std::string escape(const std::string& s) {
  gchar* e = g_markup_escape_text(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = e;
  g_free(e);
  return out;
}

}  // namespace

std::string dialogMarkup(const std::string& text, bool links) {
  if (!links) return escape(text);
  static const std::string open = "<a href=\"", mid = "\">", close = "</a>";
  std::string out;
  size_t pos = 0;
  for (;;) {
    // A miss in one search carries npos through to c, so an unfinished anchor ends the loop and is
    // escaped as plain text after it.
    size_t a = text.find(open, pos);
    size_t m = a == std::string::npos ? a : text.find(mid, a + open.size());
    size_t c = m == std::string::npos ? m : text.find(close, m + mid.size());
    if (c == std::string::npos) break;
    out += escape(text.substr(pos, a - pos));
    std::string target = text.substr(a + open.size(), m - a - open.size());
    std::string label = text.substr(m + mid.size(), c - m - mid.size());
    out += "<a href=\"" + escape(target) + "\">" + escape(label) + "</a>";
    pos = c + close.size();
  }
  return out + escape(text.substr(pos));
}

}  // namespace zevrin::ui
