// The console as systemd-logind knows it: the active session of seat0 and
// its user as local::LogindSessions finds them, the user's account, and the
// session's desktop as the programs in it see it.
#pragma once

#include "local/linux/logind_sessions.h"
#include "service/console_seat.h"

namespace zevrin::service {

class LogindSeat : public ConsoleSeat {
 public:
  std::optional<std::string> activeSession() override;
  Result<SessionUser> userOf(const std::string& session) override;
  std::vector<std::string> displayEnv(const std::string& session) override;

 private:
  local::LogindSessions sessions_;
};

// Only what leads to the session's own desktop is taken from the values that
// its programs carry (they are the user's to choose, and the helper runs
// as root): a local X display, an authority file of the user's, the user's
// runtime folder and bus. value is checked against the session's uid.
bool acceptDisplayValue(const std::string& name, const std::string& value, uid_t uid);

}  // namespace zevrin::service
