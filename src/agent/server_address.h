// The server address as the agent uses it.
#pragma once

#include <string>

namespace zevrin {

// Trims white space, removes trailing "/" and turns an http(s) scheme into ws(s).
std::string normalizeServer(const std::string& text);

}  // namespace zevrin
