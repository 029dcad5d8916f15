// Small text helpers: concatenation of mixed values, printf-style formatting,
// trimming and case folding.
#pragma once

#include <cstdarg>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zevrin {

template <class... A>
std::string cat(const A&... a) {
  std::ostringstream o;
  (o << ... << a);
  return o.str();
}

// printf-style formatting into a std::string.
std::string sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vsprintf(const char* fmt, va_list ap);

std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
std::vector<std::string> splitFields(std::string_view s);  // at runs of white space
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Percent-decoding of a URL component ("%41" -> "A"; "+" stays "+"); an
// escape cut short or not hexadecimal is an error.
Result<std::string> percentDecode(std::string_view s);
// Go's %q: the text in double quotes with escapes.
std::string quote(std::string_view s);
// The escapes of quote() for control, format and other invisible characters
// and for invalid bytes, without the quotes: double quotes and backslashes
// stay as they are. What comes out holds no line break and no terminal
// control sequence.
std::string escapeControls(std::string_view s);
// Number of Unicode code points (invalid bytes count one each).
size_t codePoints(std::string_view s);
// The text with its first character in upper case (Latin, Greek and Cyrillic
// letters; anything else stays as it is).
std::string upperFirst(std::string_view s);
// Text as a boolean: true when "true"/"1"/"t" ...
std::string boolText(bool b);

}  // namespace zevrin
