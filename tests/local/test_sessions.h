// Login sessions as a test sets them: every user has a session of their own
// ("uid-<n>"), and the console is the session of one chosen user or none.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "local/login_sessions.h"

namespace zevrin::local::testing {

class TestLoginSessions : public LoginSessions {
 public:
  static constexpr long kNobodyAtConsole = -1;
  explicit TestLoginSessions(long consoleUid = kNobodyAtConsole) : console_(consoleUid) {}
  void setConsoleUid(long uid) { console_ = uid; }

  std::optional<std::string> sessionOf(const PeerCred& peer) override {
    return "uid-" + std::to_string(peer.uid);
  }
  std::optional<std::string> consoleSession() override {
    long uid = console_;
    if (uid == kNobodyAtConsole) return std::nullopt;
    return "uid-" + std::to_string(uid);
  }

 private:
  std::atomic<long> console_;
};

}  // namespace zevrin::local::testing
