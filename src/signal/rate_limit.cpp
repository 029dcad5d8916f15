/*
 * Counts tokens with one point in time per bucket instead of a counter; RateLimit keeps such a
 * bucket for each key and drops those at rest as it goes.
 */
#include "signal/rate_limit.h"

#include <algorithm>

namespace zevrin::signal {

bool TokenBucket::take(const Rate& r, SteadyClock::time_point now) {
  if (r.off()) return true;
  auto next = std::max(fullAt_, now) + r.every;
  // With burst 3 and every 1 s, three takes at once on a full bucket put next at 1, 2 and 3 s from
  // now; the fourth would be at 4 s and is refused without moving fullAt_.
  if (next - now > r.burst * r.every) return false;
  fullAt_ = next;
  return true;
}

void TokenBucket::giveBack(const Rate& r) {
  // May move fullAt_ into the past; take() and wait() clamp it to now, so no more than a burst
  // builds up.
  if (!r.off()) fullAt_ -= r.every;
}

SteadyClock::duration TokenBucket::wait(const Rate& r, SteadyClock::time_point now) const {
  if (r.off()) return {};
  auto over = std::max(fullAt_, now) + r.every - now - r.burst * r.every;
  return std::max(over, SteadyClock::duration::zero());
}

RateLimit::Verdict RateLimit::take(const std::string& key, SteadyClock::time_point now) {
  Verdict v;
  if (rate_.off()) return v;
  // Pruning comes before the entry is looked up, since it could erase that entry.
  if (entries_.size() >= pruneAt_ || now - prunedAt_ >= kReportEvery) prune(now);
  Entry& e = entries_[key];
  if (e.bucket.take(rate_, now)) return v;
  v.ok = false;
  v.retryAfter = e.bucket.wait(rate_, now);
  ++e.refused;
  if (e.reported == SteadyClock::time_point{} || now - e.reported >= kReportEvery) {
    v.report = true;
    v.refused = e.refused;
    e.refused = 0;
    e.reported = now;
  }
  return v;
}

void RateLimit::giveBack(const std::string& key) {
  auto it = entries_.find(key);
  if (it != entries_.end()) it->second.bucket.giveBack(rate_);
}

void RateLimit::prune(SteadyClock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    bool quiet = e.refused == 0 &&
                 (e.reported == SteadyClock::time_point{} || now - e.reported >= kReportEvery);
    it = e.bucket.full(now) && quiet ? entries_.erase(it) : std::next(it);
  }
  pruneAt_ = std::max(kMinPrune, 2 * entries_.size());
  prunedAt_ = now;
}

}  // namespace zevrin::signal
