/*
 * Follows one upload token through two maps: issue() puts it in open_, admit() moves it to
 * admitted_, complete() removes it and stores the package. Each of the three drops expired tickets
 * first, so a ticket that is found is still in time.
 */
#include "signal/log_uploads.h"

#include "core/random.h"
#include "core/timefmt.h"
#include "signal/store.h"

namespace zevrin::signal {

const Error& LogUploads::errBadToken() {
  static const Error e = Error::make("žeton za slanje zapisa nije valjan");
  return e;
}

void LogUploads::expire(SteadyTime now) {
  for (auto* m : {&open_, &admitted_}) {
    for (auto it = m->begin(); it != m->end();) {
      if (it->second.until <= now)
        it = m->erase(it);
      else
        ++it;
    }
  }
}

std::string LogUploads::issue(const std::string& deviceId, SteadyTime now) {
  expire(now);
  std::string token = randomHex(16);
  open_[sha256Hex(token)] = Ticket{deviceId, now + kTokenLife};
  return token;
}

Error LogUploads::admit(std::string_view token, SteadyTime now) {
  expire(now);
  auto it = open_.find(sha256Hex(token));
  if (it == open_.end()) return errBadToken();
  // The upload gets its own deadline: a token admitted 9 minutes after issue may finish until 11.5
  // minutes, past its 10-minute life.
  admitted_[it->first] = Ticket{it->second.device, now + kUploadTime};
  open_.erase(it);
  return {};
}

Result<std::string> LogUploads::complete(std::string_view token, std::string bytes, SteadyTime now,
                                         SystemTime received) {
  expire(now);
  auto it = admitted_.find(sha256Hex(token));
  if (it == admitted_.end()) return errBadToken();
  std::string device = it->second.device;
  admitted_.erase(it);
  // Replaces the device's earlier package, so what a pointer from latest() shows changes here.
  packages_[device] = Package{std::move(bytes), rfc3339(received)};
  return device;
}

const LogUploads::Package* LogUploads::latest(const std::string& deviceId) const {
  auto it = packages_.find(deviceId);
  return it == packages_.end() ? nullptr : &it->second;
}

}  // namespace zevrin::signal
