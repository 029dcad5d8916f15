// The agent's identity in memory, loaded from and saved to its identity file
// ("agent.json"), under the configuration lock.
#pragma once

#include <mutex>
#include <string>

#include "agent/identity.h"

namespace zevrin {

class IdentityStore {
 public:
  explicit IdentityStore(std::string path) : path_(std::move(path)) {}
  IdentityStore(const IdentityStore&) = delete;
  IdentityStore& operator=(const IdentityStore&) = delete;

  // Fills the identity from the file, once at start. A missing file gives an
  // empty identity, an invalid one is logged and dropped, and an identity
  // that belongs to another server than serverAddress is forgotten.
  void loadConfig(const std::string& serverAddress);
  // A copy of the identity.
  agentConfig config();

  // The identity with cfgMu_ held, for a change that is saved at once.
  class Locked {
   public:
    agentConfig& operator*() { return store_.cfg_; }
    agentConfig* operator->() { return &store_.cfg_; }
    // Writes the identity file; a failure is logged and otherwise ignored
    // (the agent goes on with the values in memory).
    void saveConfig();

   private:
    friend class IdentityStore;
    explicit Locked(IdentityStore& s) : store_(s), lk_(s.cfgMu_) {}
    IdentityStore& store_;
    std::unique_lock<std::mutex> lk_;
  };
  Locked lock() { return Locked(*this); }

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  std::mutex cfgMu_;  // guards cfg_; taken before srvMu_ of the server connection
  agentConfig cfg_;
};

}  // namespace zevrin
