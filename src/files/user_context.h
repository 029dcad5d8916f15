// The identity of the user at the console, and the thread on which every
// file-system call of a file channel runs as that user.
//
// A UserThread is started for one identity. On Linux it switches its own
// file-system identity (fsuid, fsgid and supplementary groups) with the raw
// system calls, which change only the calling thread (glibc's setgroups()
// would change every thread of the process), then runs the jobs handed to
// it, one at a time, until its owner lets it go. It never returns to a pool
// and never does other work. When the identity is the process's own (the
// agent runs as the user, as in portable and demo mode) nothing is switched.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/blocking_queue.h"
#include "core/error.h"
#include "core/thread.h"
#include "local/login_sessions.h"

namespace zevrin::files {

struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  std::string home;
  std::string configHome;  // the session's $XDG_CONFIG_HOME; empty: home + "/.config"
  bool operator==(const UserIdentity&) const = default;
};

// Who is logged on at the console: the identity, errNobodyLoggedOn(), or
// another failure wrapped by lookupFailed().
using UserLookup = std::function<Result<UserIdentity>()>;

// "nitko nije prijavljen na računalo"
const Error& errNobodyLoggedOn();
// "korisnik sesije: <cause>"
Error lookupFailed(const Error& cause);

// The user running this process: its uid, gid, groups, $HOME (else the user
// database's home) and $XDG_CONFIG_HOME.
Result<UserIdentity> processUser();
// A user from the user database: primary group, the groups it is a member
// of, home.
Result<UserIdentity> userByUid(uid_t uid);

// The user logged on in the console session, from the user database:
// errNobodyLoggedOn() while nobody is (no console session, or a greeter's).
UserLookup consoleUserLookup(std::shared_ptr<local::LoginSessions> sessions);
// The console user for an agent: the user running it when it runs as an
// ordinary user or in demo mode; otherwise (root, as the service's helper)
// the console session's user as systemd-logind knows it, so that an agent
// running as root never grants its own rights.
UserLookup agentUserLookup(bool demo);

class UserThread {
 public:
  // Starts the thread; it switches to who before it runs any job.
  explicit UserThread(UserIdentity who);
  UserThread(const UserThread&) = delete;
  UserThread& operator=(const UserThread&) = delete;
  // Runs what is queued, then ends and joins the thread.
  ~UserThread();

  const UserIdentity& identity() const { return who_; }

  // Runs fn on the thread and waits for its error, or returns the error of
  // switching to the user without running fn. Never call it from a job.
  Error run(std::function<Error()> fn);
  template <class T>
  Result<T> call(const std::function<Result<T>()>& fn) {
    Result<T> out = Error();
    Error e = run([&]() -> Error {
      out = fn();
      return {};
    });
    if (!e.ok()) return e;
    return out;
  }

 private:
  void loop();
  const UserIdentity who_;
  BlockingQueue<std::function<void()>> jobs_;
  Error switchErr_;  // written by the thread before it takes the first job
  Thread thread_;    // last: starts once the rest is built
};

}  // namespace zevrin::files
