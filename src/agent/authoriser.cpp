/*
 * Decides whether a technician may connect and answers with an auth message, in which an empty
 * reason means approval. A token request depends on one option alone; a password request passes
 * the policy, the lock-out and the comparison, in that order. An approved request goes into a map
 * by session ID, from which takePending hands it out once. One mutex covers the map, the failure
 * count and the one-time password, and the methods ending in Locked expect it to be held.
 */
#include "agent/authoriser.h"

#include <openssl/crypto.h>

#include "core/log.h"
#include "core/random.h"
#include "proto/messages.h"

namespace zevrin {

using namespace std::chrono_literals;

namespace {

constexpr int kMaxFails = 5;
constexpr auto kLockout = 60s;
constexpr auto kTempLapse = 15s;
constexpr auto kPendingLife = 60s;

// Compares lengths, then every byte, without stopping at the first difference.
bool constantTimeEqual(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp needs two buffers of the same length, so on a mismatch a is compared with
  // itself: the pass over a is still made, and sameLen makes the result false.
  bool sameLen = a.size() == b.size();
  const std::string& other = sameLen ? b : a;
  bool sameBytes = a.empty() || CRYPTO_memcmp(a.data(), other.data(), a.size()) == 0;
  return sameLen && sameBytes;
}

}  // namespace

Authoriser::Authoriser(const options& opt, Clock& clock)
    : allowUnattended_(opt.AllowUnattended),
      quick_(opt.Quick),
      password_(opt.Password),
      clock_(clock) {}

std::string Authoriser::tempPasswordLocked(Clock::time_point now) {
  // Expiry is checked on use, not by a timer. Each successful openTempPassword moves tempKeep_
  // forward, so a password refreshed 15 s ago still holds and one refreshed 16 s ago is cleared
  // here.
  if (!tempPw_.empty() && now - tempKeep_ > kTempLapse) {
    tempPw_.clear();
    logf("Jednokratna lozinka je istekla (prozor se ne javlja)");
  }
  return tempPw_;
}

std::string Authoriser::passwordOffLocked() {
  if (noPassword_ && !quick_) return "spajanje s ID-om i lozinkom isključeno je na ovom računalu";
  if (!password_.empty() || !tempPasswordLocked(clock_.now()).empty()) return "";
  return "lozinka nije otvorena: korisnik računala treba dvaput kliknuti ikonu Zevrin u traci";
}

bool Authoriser::passwordMatchesLocked(const std::string& candidate) {
  std::string temp = tempPasswordLocked(clock_.now());
  // Both comparisons run whatever the first gives. The empty checks keep an empty candidate from
  // matching a password that is not set.
  bool fixed = !password_.empty() && constantTimeEqual(password_, candidate);
  bool once = !temp.empty() && constantTimeEqual(temp, candidate);
  return fixed || once;
}

proto::Msg Authoriser::onConnect(const proto::Msg& m) {
  const std::string method = m.Authorized ? "token" : "password";
  std::string refusal;
  if (m.Authorized) {
    if (!allowUnattended_) refusal = "korisnik računala nije dopustio spajanje bez potvrde";
  } else {
    std::lock_guard<std::mutex> lk(mu_);
    auto now = clock_.now();
    if (std::string off = passwordOffLocked(); !off.empty()) {
      refusal = off;
    } else if (now < lockedUntil_) {
      refusal = "previše pogrešnih lozinki, pokušajte za minutu";
    } else if (passwordMatchesLocked(m.Password)) {
      fails_ = 0;
    } else {
      // The fifth wrong password in a row, say at second 0, locks until second 60: at 59 even the
      // right one is refused, uncounted, and from 60 on there are five new tries, as the count
      // starts at 0 again.
      ++fails_;
      refusal = "pogrešna lozinka";
      if (fails_ >= kMaxFails) {
        fails_ = 0;
        lockedUntil_ = now + kLockout;
        logf("5 pogrešnih lozinki: spajanje zaključano na 60 s");
      }
    }
  }
  if (refusal.empty()) {
    std::lock_guard<std::mutex> lk(mu_);
    auto now = clock_.now();
    // Expired entries go first so that they do not take up the 64 places. A repeated session ID
    // replaces its own entry even when the map is full.
    std::erase_if(pending_, [&](const auto& e) { return e.second.expires < now; });
    if (pending_.size() < kMaxPending || pending_.count(m.SID) > 0)
      pending_[m.SID] = pendingSession{m.ICEServers, m.Technician, method, now + kPendingLife};
    else
      refusal = "previše zahtjeva za spajanje na čekanju";
  }
  if (!refusal.empty()) {
    logf("Odbijeno spajanje (%s): %s", method.c_str(), refusal.c_str());
  }
  return proto::auth(m.SID, refusal);
}

proto::Msg Authoriser::refuse(const proto::Msg& m, const std::string& reason) {
  logf("Odbijeno spajanje (%s): %s", m.Authorized ? "token" : "password", reason.c_str());
  return proto::auth(m.SID, reason);
}

void Authoriser::setPolicy(bool noPassword) {
  // The flag changes before the password is cleared: an openTempPassword that read the old flag
  // holds mu_, so the clearing waits for it, and a later one sees the new flag.
  bool old = noPassword_.exchange(noPassword);
  if (old != noPassword)
    logf(noPassword ? "Panel: spajanje s ID-om i lozinkom je isključeno"
                    : "Panel: spajanje s ID-om i lozinkom je uključeno");
  if (noPassword) closeTempPassword();
}

std::pair<std::string, bool> Authoriser::openTempPassword(bool renew) {
  std::lock_guard<std::mutex> lk(mu_);
  if (noPassword_) {
    tempPw_.clear();
    return {"", false};
  }
  auto now = clock_.now();
  if (renew || tempPasswordLocked(now).empty()) {
    tempPw_ = randomPassword(8);
    logf(renew ? "Korisnik je zatražio novu jednokratnu lozinku"
               : "Korisnik je otvorio prozor s ID-om i jednokratnom lozinkom");
  }
  tempKeep_ = now;
  return {tempPw_, true};
}

void Authoriser::closeTempPassword() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!tempPw_.empty()) {
    tempPw_.clear();
    logf("Prozor s lozinkom je zatvoren: jednokratna lozinka više ne vrijedi");
  }
}

void Authoriser::prunePending() {
  std::lock_guard<std::mutex> lk(mu_);
  auto now = clock_.now();
  std::erase_if(pending_, [&](const auto& e) { return e.second.expires < now; });
}

std::optional<pendingSession> Authoriser::takePending(const std::string& sid) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = pending_.find(sid);
  if (it == pending_.end()) return std::nullopt;
  pendingSession p = std::move(it->second);
  pending_.erase(it);
  return p;
}

bool Authoriser::forgetPending(const std::string& sid) {
  std::lock_guard<std::mutex> lk(mu_);
  return pending_.erase(sid) > 0;
}

size_t Authoriser::pendingCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return pending_.size();
}

}  // namespace zevrin
