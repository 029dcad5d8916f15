// Outside text (from the server, from a technician) in what this program
// logs or shows: its control characters are written as escapes, so that a
// line feed cannot forge a log line and an escape sequence cannot reach a
// terminal or a window title.
#pragma once

#include <string>
#include <string_view>

namespace zevrin {

// s with every C0 control (U+0000 to U+001F), DEL and C1 control (U+0080 to
// U+009F) escaped: \n, \r and \t by name, the rest of C0 and DEL as \xNN,
// C1 as \u00NN; a byte that begins no valid UTF-8 sequence as \xNN (a lone
// 0x9B would be a C1 control to an 8-bit terminal). Everything else,
// backslashes too, stays as it is.
std::string escapeControls(std::string_view s);

}  // namespace zevrin
