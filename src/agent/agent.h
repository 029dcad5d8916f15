// The central object of an agent process. It wires its parts together and
// owns their lifetimes: the server connection (connection loop, moves), the
// authoriser (connect requests, passwords, pending requests), the session
// book (live sessions), the identity store, the changed resolutions, the
// notices to the desktop user, the telemetry loop and the maintenance
// requests (log package, restarts). What crosses the parts lives here: the
// dispatch of the server's messages, registration, the window title and the
// orderly stop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "agent/authoriser.h"
#include "agent/identity_store.h"
#include "agent/maintenance.h"
#include "agent/notifier.h"
#include "agent/options.h"
#include "agent/resolutions.h"
#include "agent/server_connection.h"
#include "agent/server_link.h"
#include "agent/session_book.h"
#include "agent/telemetry_loop.h"
#include "agent/user_notices.h"
#include "core/clock.h"
#include "core/tasks.h"
#include "proto/msg.h"

namespace zevrin {

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  struct Deps {
    Clock* clock = nullptr;  // systemClock() when null
    Dialer dial;             // no connection is made when empty
    std::shared_ptr<Notifier> notifier;
    std::function<std::string()> hostname;          // the system's when empty
    std::function<void(const std::string&)> print;  // standard output when empty
    // Telemetry, sent by a helper outside one-time support and in demo mode:
    // the snapshots' source (none: no telemetry), the clock of their
    // schedule (the agent's when null) and its random part (uniform when
    // empty).
    std::shared_ptr<telemetry::Collector> collector;
    Clock* telemetryClock = nullptr;
    telemetry::TelemetrySchedule::Jitter telemetryJitter;
    // The log package's upload (a default client when null) and restarts
    // (refused when null).
    std::shared_ptr<net::HttpClient> http;
    std::shared_ptr<reboot::Rebooter> rebooter;
    // Handles an "offer" on a task of its own (sessions).
    std::function<void(const std::shared_ptr<Agent>&, const proto::Msg&)> onOffer;
    // Shows the agent's state in the console window's title.
    std::function<void(const std::string&)> setTitle;
    // The operator's domains for server moves (white-space separated).
    std::string operatorDomains;
    // After each registration of the installed helper (not of a one-time
    // one): the ID and the current server address.
    std::function<void(const std::string& id, const std::string& server)> onRegistered;
    // How often expired pending requests and remembered "bye"s are dropped:
    // both live a minute, so an entry outlives its minute by a sixth at
    // most, and a sweep of at most a few hundred entries costs nothing.
    std::chrono::milliseconds pruneEvery{std::chrono::seconds(10)};
    // The upgrade of a one-time helper to the permanent agent with this
    // identity, server and enrolment key; refused when empty.
    std::function<Error(const std::string& id, const std::string& secret, const std::string& server,
                        const std::string& enrollKey)>
        permanentInstall;
  };

  Agent(options opt, Deps deps);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Fills the identity from the file at opt.ConfigPath (once, at start).
  void loadConfig();
  // The connection loop on the calling thread, until stop(); a fatal
  // refusal ends a portable agent with that error.
  Error loop();
  // The orderly stop, from any thread, once: no more connections, every
  // session ends with a "bye" that gives reason (and with it its held input
  // and its resolutions), remaining changed resolutions are restored, then
  // the server connection closes and loop() returns.
  void stop(const std::string& reason);
  // Joins every task and thread the agent started; after stop() and loop().
  void shutdown();

  // Handlers of the server's messages, on the thread that reads them. A
  // "connect" for the sid of a live session is refused: that session stays.
  void onConnect(const proto::Msg& m);
  void onRegistered(const proto::Msg& m);
  // The upgrade to a permanent installation, on a task of its own.
  void installPermanent(const proto::Msg& m);
  // Why a second request for a live session's sid is refused.
  static const std::string& sidInUse();

  // Refreshes the window title (ID, connection, technicians).
  void updateTitle();
  // Takes which out of the live sessions (true when it was listed under
  // sid), refreshes the title and tells the user.
  bool removeSession(const std::string& sid, const SessionHandle* which);
  // Closes every live session with reason and a "bye"; how many there were.
  int endSessions(const std::string& reason);
  // A notice about a session that began or ended: shown by a helper when no
  // tray shows the state.
  void sessionNotice(const std::string& text);

  ServerConnection& connection() { return connection_; }
  Authoriser& authoriser() { return auth_; }
  SessionBook& sessionBook() { return book_; }
  IdentityStore& identity() { return identity_; }
  Resolutions& resolutions() { return resolutions_; }
  UserNotices& notices() { return notices_; }
  // An upgrade to the permanent agent is under way or done; it is done.
  bool installing() const { return installing_.load(); }
  bool installed() const { return installed_.load(); }
  // Whether this process runs the telemetry loop.
  bool sendsTelemetry() const { return telemetry_ != nullptr; }

  const options& opt() const { return opt_; }
  Clock& clock() { return *clock_; }
  std::string hostname();
  // For the sessions' timers and tasks; joined by shutdown().
  Timers& timers() { return timers_; }
  TaskGroup& tasks() { return tasks_; }

 private:
  void handle(const proto::Msg& m);
  // What the log package's "info.txt" tells of this process now.
  logs::ProcessInfo describe();
  // Drops what expired, then comes again after deps_.pruneEvery.
  void prune();
  void printBanner(bool managed);

  const options opt_;
  Deps deps_;
  Clock* const clock_;
  std::atomic<bool> bannerShown_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> installing_{false};
  std::atomic<bool> installed_{false};

  IdentityStore identity_;
  Resolutions resolutions_;
  Authoriser auth_;
  SessionBook book_;
  UserNotices notices_;
  ServerConnection connection_;
  Maintenance maintenance_;
  // After the connection it sends on; null when this process sends no
  // telemetry.
  std::unique_ptr<TelemetryLoop> telemetry_;

  // Declared last: destroyed first, so no task or timer outlives the parts.
  Timers timers_;
  TaskGroup tasks_;  // offers and the sessions' work
};

}  // namespace zevrin
