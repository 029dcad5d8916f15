// Display resolutions that sessions changed, by display name with the owning
// session's ID, mirrored in "resolution-restore.json" beside the identity
// file: restored when the owning session ends, at an orderly stop, and at
// the next start after a crash.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace zevrin {

class Resolutions {
 public:
  // identityPath: the identity file, beside which the restore list lives.
  explicit Resolutions(const std::string& identityPath);
  Resolutions(const Resolutions&) = delete;
  Resolutions& operator=(const Resolutions&) = delete;

  // Records (non-empty sid) or forgets (empty sid) a changed display.
  void markResolution(const std::string& display, const std::string& sid);
  bool resolutionChanged(const std::string& display);
  // Gives back the displays that session sid changed.
  void restoreResolutions(const std::string& sid);
  // Gives back every display still changed (at an orderly stop).
  void restoreAll();
  // Gives back the displays listed by an earlier run, before any session exists.
  void restoreAfterCrash();
  const std::string& resolutionFile() const { return file_; }

 private:
  void saveResolutionsLocked();  // caller holds resMu_
  const std::string file_;
  std::mutex resMu_;  // guards resChanged_ and the file; never held while a mode changes
  std::map<std::string, std::string> resChanged_;
};

}  // namespace zevrin
