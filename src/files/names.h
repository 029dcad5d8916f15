// Names and paths that come from the technician. A name is a name, never a
// path: cleanName keeps its last element and makes it a safe file name, and
// freeName finds a name in a folder that does not exist yet, so that nothing
// is overwritten. Paths are handled lexically here; the file system is
// reached only through the callers' own checks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zevrin::files {

// The longest cleaned name, and the longest extension (dot included) kept
// when a longer name is cut.
inline constexpr size_t kMaxNameBytes = 200;
inline constexpr size_t kMaxExtBytes = 20;
// Numbered alternatives "name (2).ext" to "name (999).ext".
inline constexpr int kLastAlternative = 999;

// A safe file name: the part after the last "/" or "\", control characters
// and <>:"|?* as "_", white space trimmed and trailing dots and blanks
// removed, at most 200 bytes (keeping an extension of up to 20 bytes, never
// cutting a character in two), and "_" in front of an empty name or of a
// reserved device name (CON, PRN, AUX, NUL, COM1..9, LPT1..9, with any
// extension).
std::string cleanName(std::string_view name);

// folder joined with the first of name, "stem (2)ext" .. "stem (999)ext"
// for which taken() is false; after that "stem (<nanoseconds>)ext" unchecked.
// taken gets a name (no folder) and says whether anything exists under it,
// also when its status cannot be read.
std::string freeName(const std::string& folder, const std::string& name,
                     const std::function<bool(const std::string& name)>& taken);

// The text with everything but ASCII letters, digits, "-" and "." as "_".
std::string sanitize(std::string_view s);

// The extension of a name: from its last "." on; empty without a dot.
std::string_view extension(std::string_view name);

// Lexical paths, "/" separated: cleanPath drops empty and "." elements and
// resolves ".." against the element before it ("/.." is "/"), without a
// trailing "/" except for the root; parentPath is the cleaned path without
// its last element ("/" for "/"); baseName its last element; joinPath puts
// a "/" between.
std::string cleanPath(std::string_view path);
std::string parentPath(std::string_view path);
std::string baseName(std::string_view path);
std::string joinPath(std::string_view folder, std::string_view name);

}  // namespace zevrin::files
