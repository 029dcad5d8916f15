// A folder's listing as the file channel sends it. Runs with the calling
// thread's identity (the file channel calls it on its UserThread).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "files/file_msg.h"

namespace zevrin::files {

inline constexpr size_t kMaxEntries = 5000;

// Whether an entry is left out of listings: when neither its information
// nor its link status can be read (it went away while being listed).
bool hiddenEntry(int folderFd, const std::string& name);

// The entries of a folder: taken in byte order of their names until max are
// collected (hidden ones skipped), then folders first and by name after
// lower-casing. A symbolic link shows its target's kind, size and time when
// the target can be read. An error only when reading gave no entry at all;
// an error after some entries keeps those.
Result<std::vector<fileEntry>> listFolder(const std::string& path, size_t max = kMaxEntries);

// The name in lower case for sorting: ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic letters; anything else as it is.
std::string lowerForSort(const std::string& name);

}  // namespace zevrin::files
