// Whole-file writes through a ".tmp" sibling and a rename.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace zevrin {

// Renames, replacing an existing target; on failure sleeps 250 ms and tries
// again, 20 attempts in all; returns the last failure.
Error renameRetry(const std::string& from, const std::string& to);
// Writes path + ".tmp" (created with mode), flushes it to disk, closes it and
// renames it onto path; on any failure the ".tmp" file is removed and the
// first error returned.
Error writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0600);
// Reads a whole file.
Result<std::string> readFile(const std::string& path);
// The last n bytes of a file (all of a smaller one).
Result<std::string> readFileTail(const std::string& path, size_t n);
// Creates the folder of path with its parents.
Error makeParentDirs(const std::string& path);
// Creates dir and its missing parents, each new folder with mode (less the
// umask); a folder that is there already, or that another process creates
// meanwhile, is no error.
Error makeDirs(const std::string& dir, unsigned mode = 0755);
// Text of errno for messages.
std::string sysErrorText(int err);
// "what: <text of err>".
Error sysError(const std::string& what, int err);

}  // namespace zevrin
