// Texts for fields that hold a fixed number of UTF-16 units with their
// terminating 0 (the tooltip holds 128, a balloon's title 64 and its body
// 256): longer texts are cut at a character boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zevrin::ui {

inline constexpr size_t kTooltipUnits = 128;
inline constexpr size_t kBalloonTitleUnits = 64;
inline constexpr size_t kBalloonTextUnits = 256;

// The text as it fits a field of `units` UTF-16 units, its terminator
// included: at most units - 1 units, never half a character.
std::string fitUTF16(std::string_view text, size_t units);

}  // namespace zevrin::ui
