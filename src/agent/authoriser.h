// Connect requests: the token and password methods, the fixed and one-time
// passwords, the server's policy, the lock-out after wrong passwords, and the
// approved requests that wait for their offer.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/options.h"
#include "core/clock.h"
#include "proto/msg.h"

namespace zevrin {

// An approved connect request, kept until its offer arrives.
struct pendingSession {
  std::vector<proto::ICEServer> ice;
  std::string technician;
  std::string method;  // "token" or "password"
  Clock::time_point expires;
};

class Authoriser {
 public:
  // Approved requests waiting for their offer at one time: each is a
  // technician in the middle of connecting, a handful at most; beyond this
  // a request is refused until an entry is taken or expires.
  static constexpr size_t kMaxPending = 64;

  // The fixed password is opt.Password (empty: none).
  Authoriser(const options& opt, Clock& clock);
  Authoriser(const Authoriser&) = delete;
  Authoriser& operator=(const Authoriser&) = delete;

  // Decides a "connect" and returns the "auth" reply to send; an approved
  // request is kept as pending for 60 s.
  proto::Msg onConnect(const proto::Msg& m);
  // The "auth" refusal of m for a reason outside the passwords (logged as
  // every refusal is); the failure count stays as it is.
  proto::Msg refuse(const proto::Msg& m, const std::string& reason);
  // The server's policy: connections by ID and password off or on.
  void setPolicy(bool noPassword);
  // The one-time password of the password window: (password, true), or
  // ("", false) while the policy forbids passwords.
  std::pair<std::string, bool> openTempPassword(bool renew);
  void closeTempPassword();

  // Forgets the pending requests whose 60 s are over (on a timer).
  void prunePending();
  // Takes the pending request of sid out, whatever its age.
  std::optional<pendingSession> takePending(const std::string& sid);
  // Forgets the pending request of sid; true when there was one.
  bool forgetPending(const std::string& sid);
  size_t pendingCount();

  bool noPassword() const { return noPassword_.load(); }
  const std::string& password() const { return password_; }

 private:
  // Caller holds mu_.
  std::string tempPasswordLocked(Clock::time_point now);
  std::string passwordOffLocked();
  bool passwordMatchesLocked(const std::string& candidate);

  const bool allowUnattended_, quick_;
  const std::string password_;
  Clock& clock_;

  std::mutex mu_;  // guards everything below except noPassword_
  std::map<std::string, pendingSession> pending_;
  int fails_ = 0;
  Clock::time_point lockedUntil_{};
  std::string tempPw_;
  Clock::time_point tempKeep_{};

  std::atomic<bool> noPassword_{false};
};

}  // namespace zevrin
