// The session that has the computer's screen and keyboard (the console), the
// user logged on there and that session's desktop. A seam: the Linux
// implementation asks systemd-logind; tests configure their own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace zevrin::service {

struct SessionUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

// Nobody is logged on in the session (a login screen).
const Error& errNoUser();  // "u sesiji nitko nije prijavljen"

class ConsoleSeat {
 public:
  virtual ~ConsoleSeat() = default;
  // The console's session; none while no session has the console.
  virtual std::optional<std::string> activeSession() = 0;
  // The user logged on in session, or errNoUser().
  virtual Result<SessionUser> userOf(const std::string& session) = 0;
  // How programs reach the session's desktop: DISPLAY, XAUTHORITY,
  // XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS as "NAME=value", those
  // that the session has.
  virtual std::vector<std::string> displayEnv(const std::string& session) = 0;
};

}  // namespace zevrin::service
