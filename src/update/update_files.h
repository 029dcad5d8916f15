// The update cycle's records in the data folder: the marker of an installed
// update that is not confirmed yet ("update-pending.json") and the last
// release that failed ("update-failed.json").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace zevrin::update {

// An installed update on probation.
struct pendingUpdate {
  std::string From;                            // the version that ran before
  std::string To;                              // the version installed
  std::string SHA256;                          // of the installed release's manifest
  int64_t Attempts = 0;                        // service starts of To so far
  std::chrono::system_clock::time_point Time;  // when it was installed
  bool Committed = false;                      // confirmed, but the marker could not be deleted
  bool operator==(const pendingUpdate&) const = default;
};

// The release that failed last: never installed again.
struct failedUpdate {
  std::string Version;
  std::string SHA256;
  bool operator==(const failedUpdate&) const = default;
};

// dataDir/update-pending.json, dataDir/update-failed.json.
std::string pendingPath(const std::string& dataDir);
std::string failedPath(const std::string& dataDir);

// Two-space indent; "committed" only when set.
std::string encodePending(const pendingUpdate& p);
// Compact, both keys always.
std::string encodeFailed(const failedUpdate& f);

// None when the file is missing or does not decode.
std::optional<pendingUpdate> readPending(const std::string& path);
std::optional<failedUpdate> readFailed(const std::string& path);
// Written whole (".tmp" and a rename), then the folder flushed.
Error writePending(const std::string& path, const pendingUpdate& p);
Error writeFailed(const std::string& path, const failedUpdate& f);

}  // namespace zevrin::update
