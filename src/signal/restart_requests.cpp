/*
 * Keeps one restart request per device: ask() stores it under a fresh random token and builds the
 * message that carries the token, and answer() fills in the outcome when a reply brings that token
 * back.
 */
#include "signal/restart_requests.h"

#include "core/random.h"
#include "core/timefmt.h"

namespace zevrin::signal {

proto::Msg RestartRequests::ask(const std::string& deviceId, const std::string& technician,
                                int64_t delay, bool cancel,
                                std::chrono::system_clock::time_point now) {
  Request r;
  r.token = randomHex(16);
  r.technician = technician;
  r.delay = delay;
  r.cancel = cancel;
  r.asked = rfc3339(now);
  // Replaces an earlier request even if unanswered, so a late reply with the old token no longer
  // matches.
  latest_[deviceId] = r;
  proto::Msg m;
  m.Type = "reboot";
  m.Technician = technician;
  m.Delay = delay;
  m.Cancel = cancel;
  m.Token = r.token;
  return m;
}

bool RestartRequests::answer(const std::string& deviceId, const proto::Msg& reply,
                             std::chrono::system_clock::time_point now) {
  auto it = latest_.find(deviceId);
  // An empty token and a second reply to the same request are turned down too, so the first
  // outcome stands.
  if (it == latest_.end() || reply.Token.empty() || reply.Token != it->second.token ||
      it->second.answered)
    return false;
  Request& r = it->second;
  r.answered = true;
  r.ok = reply.OK;
  r.error = reply.OK ? "" : reply.Error;
  r.answeredAt = rfc3339(now);
  return true;
}

const RestartRequests::Request* RestartRequests::latest(const std::string& deviceId) const {
  auto it = latest_.find(deviceId);
  return it == latest_.end() ? nullptr : &it->second;
}

}  // namespace zevrin::signal
