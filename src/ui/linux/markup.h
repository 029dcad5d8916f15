// Texts of the agent's dialogs as Pango markup: everything escaped except
// links, written <a href="target">text</a>.
#pragma once

#include <string>

namespace zevrin::ui {

// With links false the anchors stay as plain text too.
std::string dialogMarkup(const std::string& text, bool links);

}  // namespace zevrin::ui
