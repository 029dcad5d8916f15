// Static files of the console page, and small helpers for request targets.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zevrin::signal {

// The path of a request target, without the query.
std::string targetPath(std::string_view target);
// The query of a request target as a map (later keys win).
std::map<std::string, std::string> targetQuery(std::string_view target);

// The file inside root that a request path names. Only regular files that
// really lie inside root (after resolving links) are served; "..", NUL
// bytes and backslashes are refused outright. "/" and folders give their
// index.html.
Result<std::string> resolveStatic(const std::string& root, std::string_view path);
// Content-Type by file name extension.
std::string contentType(std::string_view file);

}  // namespace zevrin::signal
