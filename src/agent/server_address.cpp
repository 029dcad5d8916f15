#include "agent/server_address.h"

#include "core/strings.h"

namespace zevrin {

std::string normalizeServer(const std::string& text) {
  std::string s = trimSpace(text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (startsWith(s, "http")) s = "ws" + s.substr(4);
  return s;
}

}  // namespace zevrin
