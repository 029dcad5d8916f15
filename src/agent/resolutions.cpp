/*
 * Tracks which session changed which display and puts the original resolution back. Each change
 * goes into a map and at once into a file, so that the next start can undo what a crash left.
 * Restoring takes the names out of the map under the lock and changes the modes after releasing
 * it. restoreAfterCrash works from the file alone and has to run before the first markResolution,
 * which would overwrite the list.
 */
#include "agent/resolutions.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/platform.h"

namespace zevrin {

namespace {

Display byName(const std::string& name) {
  Display d;
  d.Name = name;
  return d;
}

// SetMode with 0 by 0 asks for the original mode. A display that fails is logged and the rest
// still get their turn.
void restore(const std::vector<std::string>& names) {
  for (auto& name : names) {
    logf("Kraj sesije: vraćam izvornu rezoluciju %s", name.c_str());
    if (Error e = activePlatform().SetMode(byName(name), 0, 0); !e.ok())
      logf("Vraćanje rezolucije %s: %s", name.c_str(), e.text().c_str());
  }
}

}  // namespace

Resolutions::Resolutions(const std::string& identityPath)
    : file_((std::filesystem::path(identityPath).parent_path() / "resolution-restore.json")
                .string()) {}

void Resolutions::saveResolutionsLocked() {
  // No file means nothing to restore at the next start.
  if (resChanged_.empty()) {
    ::unlink(file_.c_str());
    return;
  }
  std::vector<std::string> names;
  for (auto& [name, sid] : resChanged_) names.push_back(name);  // std::map: byte order
  // Files in the data folder are indented by two spaces. Best effort: without
  // the file only the modes left by a crash stay unrestored.
  if (makeParentDirs(file_).ok())
    writeFileAtomic(file_, json::encode(json::Value(names), 2)).ignore();
}

// A second session that changes the same display becomes its owner, so the end of the first one
// leaves that display alone.
void Resolutions::markResolution(const std::string& display, const std::string& sid) {
  std::lock_guard<std::mutex> lk(resMu_);
  if (sid.empty())
    resChanged_.erase(display);
  else
    resChanged_[display] = sid;
  saveResolutionsLocked();
}

bool Resolutions::resolutionChanged(const std::string& display) {
  std::lock_guard<std::mutex> lk(resMu_);
  return resChanged_.count(display) > 0;
}

void Resolutions::restoreResolutions(const std::string& sid) {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lk(resMu_);
    for (auto it = resChanged_.begin(); it != resChanged_.end();) {
      if (it->second == sid) {
        names.push_back(it->first);
        it = resChanged_.erase(it);
      } else {
        ++it;
      }
    }
    if (names.empty()) return;
    saveResolutionsLocked();
  }
  restore(names);
}

void Resolutions::restoreAll() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lk(resMu_);
    if (resChanged_.empty()) return;
    for (auto& [name, sid] : resChanged_) names.push_back(name);
    resChanged_.clear();
    saveResolutionsLocked();
  }
  restore(names);
}

void Resolutions::restoreAfterCrash() {
  auto text = readFile(file_);
  if (!text.ok()) return;
  std::vector<std::string> names;
  if (auto v = json::parse(*text); v.ok() && v->is_array()) {
    for (auto& e : *v) {
      if (!e.is_string()) {
        // One wrong entry voids the whole list: ["DP-1", 5] restores nothing.
        names.clear();  // not a list of names
        break;
      }
      names.push_back(e.get<std::string>());
    }
  }
  // The file is removed only after this loop, so a start that dies midway leaves the list for the
  // next one.
  for (auto& name : names) {
    logf("Vraćam izvornu rezoluciju %s (ostala od prošlog pokretanja)", name.c_str());
    activePlatform().SetMode(byName(name), 0, 0).ignore();  // the monitor may be gone
  }
  ::unlink(file_.c_str());
}

}  // namespace zevrin
