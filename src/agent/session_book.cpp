/*
 * Holds the sessions between add() and remove() so that the server's "bye" or the agent's stop can
 * reach them. Since a "bye" can overtake the listing of its session, onBye() remembers it and
 * add() then refuses that sid. onBye() and seal() hand out shared pointers and leave the sessions
 * listed; closing them is up to the caller, after mu_ is released.
 */
#include "agent/session_book.h"

#include <algorithm>

namespace zevrin {

SessionBook::Listing SessionBook::add(const std::string& sid, std::shared_ptr<SessionHandle> s) {
  std::lock_guard<std::mutex> lk(mu_);
  if (sealed_) return Listing::Stopping;
  // A close that began before this has found nothing to take out.
  if (s->closed()) return Listing::Closed;
  // The "bye" is used up here: a later session with the same sid can be listed.
  if (earlyByes_.erase(sid) > 0) return Listing::EndedByServer;
  // Replaced, the older session would go on unlisted, out of reach of the
  // server's "bye" and of every other way to end it.
  if (!sessions_.emplace(sid, std::move(s)).second) return Listing::Duplicate;
  since_[sid] = std::chrono::system_clock::now();
  return Listing::Listed;
}

bool SessionBook::has(const std::string& sid) {
  std::lock_guard<std::mutex> lk(mu_);
  return sessions_.count(sid) > 0;
}

bool SessionBook::remove(const std::string& sid, const SessionHandle* which) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(sid);
  // The pointer decides, not the sid alone: a session refused as Duplicate cannot take out the one
  // that holds its sid.
  if (it == sessions_.end() || it->second.get() != which) return false;
  sessions_.erase(it);
  since_.erase(sid);
  return true;
}

std::shared_ptr<SessionHandle> SessionBook::onBye(const std::string& sid, bool wasPending) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = sessions_.find(sid); it != sessions_.end()) return it->second;
  if (!wasPending) {
    const auto now = clock_.now();
    pruneEarlyByesLocked(now);
    // With 256 remembered, a new sid pushes out the oldest; a repeated sid only renews its own
    // time and needs no room.
    if (earlyByes_.size() >= kMaxEarlyByes && earlyByes_.count(sid) == 0) {
      auto oldest =
          std::min_element(earlyByes_.begin(), earlyByes_.end(),
                           [](const auto& x, const auto& y) { return x.second < y.second; });
      earlyByes_.erase(oldest);
    }
    earlyByes_[sid] = now;
  }
  return nullptr;
}

void SessionBook::pruneEarlyByesLocked(Clock::time_point now) {
  // A "bye" exactly 60 s old is still kept.
  std::erase_if(earlyByes_, [&](const auto& e) { return now - e.second > kEarlyByeLife; });
}

void SessionBook::pruneEarlyByes() {
  std::lock_guard<std::mutex> lk(mu_);
  pruneEarlyByesLocked(clock_.now());
}

size_t SessionBook::earlyByeCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return earlyByes_.size();
}

std::vector<std::shared_ptr<SessionHandle>> SessionBook::seal(const std::string& reason) {
  // The flag and the copy share one lock, so a session is either in the returned list or refused
  // by add(). A second call keeps the first reason.
  std::lock_guard<std::mutex> lk(mu_);
  if (!sealed_) stopReason_ = reason;
  sealed_ = true;
  std::vector<std::shared_ptr<SessionHandle>> out;
  for (auto& [sid, s] : sessions_) out.push_back(s);
  return out;
}

std::string SessionBook::stopReason() {
  std::lock_guard<std::mutex> lk(mu_);
  return stopReason_;
}

std::vector<std::shared_ptr<SessionHandle>> SessionBook::live() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::shared_ptr<SessionHandle>> out;
  for (auto& [sid, s] : sessions_) out.push_back(s);
  return out;
}

std::vector<SessionBook::Listed> SessionBook::listed() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Listed> out;
  // add() and remove() change both maps under mu_, so since_ has an entry for each listed sid and
  // [] adds none here.
  for (auto& [sid, s] : sessions_) out.push_back({s->technician(), since_[sid]});
  std::stable_sort(out.begin(), out.end(),
                   [](const Listed& a, const Listed& b) { return a.since < b.since; });
  return out;
}

std::vector<std::string> SessionBook::technicians() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (auto& [sid, s] : sessions_) out.push_back(s->technician());
  return out;
}

size_t SessionBook::count() {
  std::lock_guard<std::mutex> lk(mu_);
  return sessions_.size();
}

}  // namespace zevrin
