// Rate limits of the server: token buckets that let a client spend a burst
// at once and give it one token back every interval, by client address or
// for one connection.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace zevrin::signal {

using SteadyClock = std::chrono::steady_clock;

// How many tokens a client may spend at once and how often it gets one back.
// A burst of 0 switches the limit off.
struct Rate {
  int burst = 0;
  std::chrono::milliseconds every{0};
  bool off() const { return burst <= 0; }
};

// One bucket, kept as the time at which it would be full again (the
// "theoretical arrival time"): a token can be taken as long as that time
// stays within burst intervals from now.
class TokenBucket {
 public:
  bool take(const Rate& r, SteadyClock::time_point now);
  // Returns a token taken before, for a request that turned out not to count.
  void giveBack(const Rate& r);
  // How long until the next token (zero when one is there).
  SteadyClock::duration wait(const Rate& r, SteadyClock::time_point now) const;
  bool full(SteadyClock::time_point now) const { return fullAt_ <= now; }

 private:
  SteadyClock::time_point fullAt_{};
};

// Buckets by key (a client address), with the bookkeeping for the one log
// line a minute that tells an administrator which address is refused.
class RateLimit {
 public:
  // One line a minute per address is enough for an administrator to act on
  // and cannot flood the log.
  static constexpr auto kReportEvery = std::chrono::minutes(1);

  explicit RateLimit(Rate r) : rate_(r) {}

  struct Verdict {
    bool ok = true;
    SteadyClock::duration retryAfter{};  // when refused: until the next token
    // When refused: whether to log it now, and how many refusals of the key
    // the line covers (this one included).
    bool report = false;
    int refused = 0;
  };
  Verdict take(const std::string& key, SteadyClock::time_point now);
  void giveBack(const std::string& key);
  const Rate& rate() const { return rate_; }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    TokenBucket bucket;
    int refused = 0;  // since the last report
    SteadyClock::time_point reported{};
  };
  // Drops entries that a fresh one would equal (full, nothing to report);
  // runs when the map has doubled since the last time, and once a minute.
  void prune(SteadyClock::time_point now);

  Rate rate_;
  std::map<std::string, Entry, std::less<>> entries_;
  size_t pruneAt_ = kMinPrune;
  SteadyClock::time_point prunedAt_{};
  static constexpr size_t kMinPrune = 1024;
};

}  // namespace zevrin::signal
