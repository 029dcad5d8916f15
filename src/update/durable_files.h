// File steps that survive a crash or a power cut at any point: each one
// either happened completely or not at all, and is on disk (the file and the
// folder that names it) once it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zevrin::update {

// Flushes a folder, so that names created, renamed or removed in it stay so.
Error syncDir(const std::string& dir);
// writeFileAtomic, then the folder flushed.
Error writeDurable(const std::string& path, std::string_view bytes, unsigned mode = 0600);
// Copies at most limit bytes of source (everything when limit is negative)
// into target + ".tmp" with the given mode, flushes it, closes it and
// renames it onto target, then flushes the folder. On any failure the
// ".tmp" file is deleted; the first error is returned.
Error copyFileN(const std::string& source, const std::string& target, int64_t limit,
                unsigned mode = 0755);
// Deletes a file; success also when there is none. Other failures are tried
// again, after the n-th one sleeping n × 200 ms, ten attempts in all; then
// the last failure.
Error removeRetry(const std::string& path);
// Deletes a file if it is there (best effort: a file that stays is found
// again at the next start), and flushes its folder.
void removeQuietly(const std::string& path);

}  // namespace zevrin::update
