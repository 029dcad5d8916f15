// Bounds on the text fields of the signalling messages that the server
// reads from agents and consoles. A message as a whole may be up to 1 MiB;
// the fields that the server keeps, logs or passes on are much shorter in
// every honest message, and a longer one is refused before it costs memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "proto/msg.h"

namespace zevrin::signal {

// The first field of m (by its JSON key) that is longer than its bound:
// "polje name je predugo (najviše 255 bajtova)".
Error checkFieldSizes(const proto::Msg& m);

// An agent's reason ("error" of "auth" and "bye") may quote what the console
// sent it; it is passed on cut to this length rather than lost.
inline constexpr size_t kMaxErrorText = 1024;
// s cut to at most max bytes at a character boundary, "…" marking the cut.
std::string cutText(std::string_view s, size_t max);

}  // namespace zevrin::signal
