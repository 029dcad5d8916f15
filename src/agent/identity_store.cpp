/*
 * Loads, copies out and saves the identity, each under the configuration lock.
 */
#include "agent/identity_store.h"

#include "core/files.h"
#include "core/log.h"

namespace zevrin {

void IdentityStore::loadConfig(const std::string& serverAddress) {
  std::lock_guard<std::mutex> lk(cfgMu_);
  cfg_ = {};
  auto text = readFile(path_);
  if (text.ok()) {
    auto c = decodeConfig(*text);
    if (c.ok()) {
      cfg_ = *c;
    } else {
      logf("Konfiguracija %s nije ispravna (%s), registriram se ispočetka", path_.c_str(),
           c.error().text().c_str());
    }
  }
  // The empty identity left by a missing or invalid file gets its address here too. Only memory is
  // reset; the file keeps its content until saveConfig.
  if (cfg_.Server != serverAddress) {
    cfg_ = {};
    cfg_.Server = serverAddress;
  }
}

agentConfig IdentityStore::config() {
  std::lock_guard<std::mutex> lk(cfgMu_);
  return cfg_;
}

// The Locked object holds the lock during the write, so config() waits for the disk.
void IdentityStore::Locked::saveConfig() {
  Error err = makeParentDirs(store_.path_);
  if (err.ok()) err = writeFileAtomic(store_.path_, encodeConfig(store_.cfg_));
  if (!err.ok()) logf("Ne mogu spremiti konfiguraciju: %s", err.text().c_str());
}

}  // namespace zevrin
