/*
 * Counts open connections in all and per client, and ties each counted place to a slot object that
 * gives it back when destroyed. admit() either raises both counters and returns a slot, or fills
 * in a refusal and decides whether it is due in the log. Each slot shares the counters' State, so
 * it may outlive the ConnectionLimits that issued it. The counters have no lock, so admissions and
 * slot releases must not run concurrently.
 */
#include "signal/connection_limits.h"

#include "core/strings.h"

namespace zevrin::signal {

class ConnectionLimits::Slot {
 public:
  Slot(std::shared_ptr<State> st, std::string client)
      : st_(std::move(st)), client_(std::move(client)) {}
  ~Slot() {
    --st_->open;
    auto it = st_->clients.find(client_);
    if (it == st_->clients.end()) return;
    Entry& e = it->second;
    // A client that was refused keeps its entry until the prune, for the
    // once-a-minute log line.
    if (--e.open == 0 && e.refused == 0 && e.reported == SteadyClock::time_point{})
      st_->clients.erase(it);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::shared_ptr<State> st_;
  std::string client_;
};

ConnectionLimits::ConnectionLimits(int maxTotal, int maxPerClient)
    : st_(std::make_shared<State>()) {
  st_->maxTotal = maxTotal;
  st_->maxPerClient = maxPerClient;
}

int ConnectionLimits::open() const {
  return st_->open;
}

ConnectionLimits::Verdict ConnectionLimits::admit(const std::string& client,
                                                  SteadyClock::time_point now) {
  State& st = *st_;
  // Clients refused a while ago with nothing open are forgotten.
  if (now - st.pruned >= RateLimit::kReportEvery) {
    for (auto it = st.clients.begin(); it != st.clients.end();) {
      bool idle = it->second.open == 0 && now - it->second.reported >= RateLimit::kReportEvery;
      it = idle ? st.clients.erase(it) : std::next(it);
    }
    st.pruned = now;
  }
  // Taken after the prune, which could have erased this entry; a new client starts here with zero
  // counts. A limit of 0 or less switches its check off below.
  Entry& e = st.clients[client];
  Verdict v;
  if (st.maxTotal > 0 && st.open >= st.maxTotal) {
    v.refusal = "server je preopterećen: previše veza, pokušajte kasnije";
    v.reason = sprintf("server ima najviše %d istodobnih veza", st.maxTotal);
  } else if (st.maxPerClient > 0 && e.open >= st.maxPerClient) {
    v.refusal = "previše veza s ove adrese";
    v.reason = sprintf("najviše %d istodobnih veza po adresi", st.maxPerClient);
  } else {
    ++st.open;
    ++e.open;
    v.slot = std::make_shared<Slot>(st_, client);
    return v;
  }
  ++e.refused;
  // The first refusal is reported at once with a count of 1. If a client holding slots is then
  // refused 5 times within the interval, the next refusal after it reports 6.
  if (e.reported == SteadyClock::time_point{} || now - e.reported >= RateLimit::kReportEvery) {
    v.report = true;
    v.refused = e.refused;
    e.refused = 0;
    e.reported = now;
  }
  return v;
}

}  // namespace zevrin::signal
