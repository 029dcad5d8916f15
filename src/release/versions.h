// Ordering of release versions ("1.2.10", "v0.6.6", "1.3.0-beta").
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zevrin::release {

// The numbers of a version: white space trimmed, one leading lowercase "v"
// removed, cut at the first "-", "+" or blank, split at "."; a piece that is
// no decimal number counts as 0.
std::vector<int64_t> versionParts(std::string_view text);

// -1, 0 or 1; missing trailing numbers count as 0 ("1.2" equals "1.2.0").
int compareVersions(std::string_view a, std::string_view b);

}  // namespace zevrin::release
