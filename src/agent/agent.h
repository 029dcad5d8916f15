// The central object of an agent process: the server connection with its
// registration and back-off, the identity, server moves, connect
// authorisation with its passwords, and the book of pending and live sessions.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/identity.h"
#include "agent/notifier.h"
#include "agent/options.h"
#include "agent/server_link.h"
#include "agent/session_handle.h"
#include "core/clock.h"
#include "core/tasks.h"
#include "proto/msg.h"

namespace zevrin {

// The shared error of a refusal that must not be retried at once.
const Error& errFatal();

struct pendingSession {
  std::vector<proto::ICEServer> ice;
  std::string technician;
  std::string method;  // "token" or "password"
  Clock::time_point expires;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  struct Deps {
    Clock* clock = nullptr;  // systemClock() when null
    Dialer dial;             // the WebSocket client when empty
    std::shared_ptr<Notifier> notifier;
    std::function<std::string()> hostname;          // the system's when empty
    std::function<void(const std::string&)> print;  // standard output when empty
    std::function<void(int)> exit;                  // std::exit when empty
    // Handles an "offer" on a task of its own (sessions).
    std::function<void(const std::shared_ptr<Agent>&, const proto::Msg&)> onOffer;
    // Shows the agent's state in the console window's title.
    std::function<void(const std::string&)> setTitle;
    // The operator's domains for server moves (white-space separated).
    std::string operatorDomains;
  };

  Agent(options opt, Deps deps);
  ~Agent();

  // The connection loop; returns only when stopLoop() was called (tests).
  void loop();
  void stopLoop();
  // One connection, from dialling to its end.
  Error run();
  // Sends one message on the current connection; wsMu_ is not held while
  // the write waits.
  Error send(const proto::Msg& m);
  void onRegistered(const proto::Msg& m);
  void updateTitle();
  void maybeMove(const std::string& address);
  void closeWS();
  void notifyUser(const std::string& text);
  std::string serverURL();
  void setServerURL(const std::string& url);

  // Identity file.
  void loadConfig();
  void saveConfig();  // caller holds cfgMu
  agentConfig config();

  // Authorisation.
  void onConnect(const proto::Msg& m);
  void setPolicy(bool noPassword);
  std::pair<std::string, bool> openTempPassword(bool renew);
  void closeTempPassword();

  // Sessions.
  std::optional<pendingSession> takePending(const std::string& sid);
  // Lists s under sid, unless it has already begun to close or the server
  // ended the sid while it was being set up: false then.
  bool addSession(const std::string& sid, std::shared_ptr<SessionHandle> s);
  // Takes which out of the live sessions; true when it was listed under sid
  // (a newer offer with the same sid may have replaced it).
  bool removeSession(const std::string& sid, const SessionHandle* which);
  int endSessions(const std::string& reason);
  bool trayActive();
  void noteStatusRequest();
  size_t pendingCount();
  size_t sessionCount();

  // Resolutions that sessions changed, by display name, with the owning sid;
  // mirrored in "resolution-restore.json" beside the identity file.
  void markResolution(const std::string& display, const std::string& sid);
  bool resolutionChanged(const std::string& display);
  void restoreResolutions(const std::string& sid);
  void restoreAfterCrash();
  std::string resolutionFile() const;

  Timers& timers() { return timers_; }
  const options& opt() const { return opt_; }
  const std::string& password() const { return password_; }
  Clock& clock() { return *clock_; }
  std::string hostname();
  TaskGroup& tasks() { return tasks_; }
  bool noPassword() const { return noPassword_.load(); }
  std::atomic<bool>& paused() { return paused_; }

 private:
  // Caller holds mu_.
  std::string tempPasswordLocked(Clock::time_point now);
  std::string passwordOffLocked();
  bool passwordMatchesLocked(const std::string& candidate);
  void handle(const proto::Msg& m, Error& endErr);
  void printBanner(bool managed);

  const options opt_;
  Deps deps_;
  Clock* clock_;
  const std::string password_;

  std::mutex wsMu_;  // guards ws_ only, never held through I/O
  std::shared_ptr<ServerLink> ws_;

  std::mutex mu_;
  std::map<std::string, pendingSession> pending_;
  std::map<std::string, std::shared_ptr<SessionHandle>> sessions_;
  // "bye"s for sids that were neither pending nor listed, kept a minute.
  std::map<std::string, Clock::time_point> earlyByes_;
  static constexpr std::chrono::seconds kEarlyByeLife{60};
  int fails_ = 0;
  Clock::time_point lockedUntil_{};
  bool bannerShown_ = false;
  std::string tempPw_;
  Clock::time_point tempKeep_{};
  Clock::time_point lastStatusRequest_{};
  bool anyStatusRequest_ = false;

  std::atomic<bool> noPassword_{false};
  std::atomic<bool> moving_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> stop_{false};

  std::mutex cfgMu_;
  agentConfig cfg_;
  std::mutex srvMu_;
  std::string cur_;

  std::mutex resMu_;
  std::map<std::string, std::string> resChanged_;
  void saveResolutionsLocked();

  // Notices not yet handed to the desktop, delivered in order by one task.
  std::mutex noticeMu_;
  std::deque<std::string> notices_;
  bool noticeTask_ = false;

  // Declared last: destroyed first, so no task or timer outlives the fields.
  Timers timers_;
  TaskGroup tasks_;  // offers, moves, session work and the other message tasks
};

// Whether the server may move an agent to address: wss, no user information,
// host equal to one of the domains or below one of them.
bool moveAllowed(const std::string& address, const std::string& domains);

}  // namespace zevrin
