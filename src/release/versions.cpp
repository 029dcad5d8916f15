#include "release/versions.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "core/strings.h"

namespace zevrin::release {

static int64_t pieceValue(std::string_view piece) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc() || end != piece.data() + piece.size() || v < 0) return 0;
  return v;
}

std::vector<int64_t> versionParts(std::string_view text) {
  std::string s = trimSpace(text);
  std::string_view v = s;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+ "));
  std::vector<int64_t> out;
  for (;;) {
    size_t dot = v.find('.');
    out.push_back(pieceValue(v.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

int compareVersions(std::string_view a, std::string_view b) {
  std::vector<int64_t> pa = versionParts(a), pb = versionParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace zevrin::release
