// Durations and times as text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zevrin {

// Whole seconds as 45s, 1m5s, 2h0m7s (leading zero units left out; 0s).
std::string formatDuration(std::chrono::seconds d);
// Rounded to whole seconds first.
std::string formatDurationRounded(std::chrono::nanoseconds d);
// RFC 3339 in local time with the offset, e.g. 2026-12-18T21:31:15+01:00.
std::string rfc3339(std::chrono::system_clock::time_point t);
// The same with fractional seconds when there are any, up to nanoseconds,
// trailing zeros dropped: 2026-12-18T21:31:15.25+01:00.
std::string rfc3339Nano(std::chrono::system_clock::time_point t);
// Reads an RFC 3339 time as the two above write it, with any offset or "Z"
// and up to nine fractional digits; anything else is an error.
Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s);
// Local time of day as HH:MM.
std::string clockHM(std::chrono::system_clock::time_point t);

}  // namespace zevrin
