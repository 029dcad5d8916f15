// Display resolutions changed by sessions: restored when the owning session
// ends, and after a crash from the list kept on disk.
#include <unistd.h>

#include <filesystem>

#include "agent/agent.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/platform.h"

namespace zevrin {

std::string Agent::resolutionFile() const {
  auto dir = std::filesystem::path(opt_.ConfigPath).parent_path();
  return (dir / "resolution-restore.json").string();
}

void Agent::saveResolutionsLocked() {
  std::string path = resolutionFile();
  if (resChanged_.empty()) {
    ::unlink(path.c_str());
    return;
  }
  std::vector<std::string> names;
  for (auto& [name, sid] : resChanged_) names.push_back(name);  // std::map: byte order
  // Files in the data folder are indented by two spaces. Best effort: without
  // the file only the modes left by a crash stay unrestored.
  if (makeParentDirs(path).ok())
    writeFileAtomic(path, json::encode(json::Value(names), 2)).ignore();
}

void Agent::markResolution(const std::string& display, const std::string& sid) {
  std::lock_guard<std::mutex> lk(resMu_);
  if (sid.empty())
    resChanged_.erase(display);
  else
    resChanged_[display] = sid;
  saveResolutionsLocked();
}

bool Agent::resolutionChanged(const std::string& display) {
  std::lock_guard<std::mutex> lk(resMu_);
  return resChanged_.count(display) > 0;
}

static Display byName(const std::string& name) {
  Display d;
  d.Name = name;
  return d;
}

void Agent::restoreResolutions(const std::string& sid) {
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
  for (auto& name : names) {
    logf("Kraj sesije: vraćam izvornu rezoluciju %s", name.c_str());
    if (Error e = activePlatform().SetMode(byName(name), 0, 0); !e.ok())
      logf("Vraćanje rezolucije %s: %s", name.c_str(), e.text().c_str());
  }
}

void Agent::restoreAfterCrash() {
  std::string path = resolutionFile();
  auto text = readFile(path);
  if (!text.ok()) return;
  std::vector<std::string> names;
  if (auto v = json::parse(*text); v.ok() && v->is_array()) {
    for (auto& e : *v) {
      if (!e.is_string()) {
        names.clear();  // not a list of names
        break;
      }
      names.push_back(e.get<std::string>());
    }
  }
  for (auto& name : names) {
    logf("Vraćam izvornu rezoluciju %s (ostala od prošlog pokretanja)", name.c_str());
    activePlatform().SetMode(byName(name), 0, 0).ignore();  // the monitor may be gone
  }
  ::unlink(path.c_str());
}

}  // namespace zevrin
