// The connection to the signalling server: dialling, registration, reading
// the server's messages, back-off between attempts, the fall-back between
// the current and the previous address, and server moves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/identity_store.h"
#include "agent/options.h"
#include "agent/server_link.h"
#include "core/clock.h"
#include "core/tasks.h"
#include "proto/msg.h"

namespace zevrin {

// The shared error of a refusal that must not be retried at once.
const Error& errFatal();

class ServerConnection {
 public:
  struct Hooks {
    // Each message from the server except "error", in order, on the thread
    // that reads the connection.
    std::function<void(const proto::Msg&)> onMessage;
    // The connection came or went.
    std::function<void()> onLinkChange;
    // The computer's host name for "register".
    std::function<std::string()> hostname;
  };
  // cur_ starts as opt.Server.
  ServerConnection(const options& opt, IdentityStore& identity, Clock& clock, Dialer dial,
                   std::string operatorDomains, Hooks hooks);
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
  ~ServerConnection();  // stops the loop and waits for a move under way

  // Connects, reads and reconnects with back-off on the calling thread until
  // stopLoop(). A fatal refusal ends a portable agent: logged, and returned.
  Error loop();
  // loop() dials no more and its waits end; a connection that is up stays
  // up until closeWS().
  void stopDialing();
  // stopDialing() and closeWS(): loop() returns.
  void stopLoop();
  // One connection, from dialling to its end.
  Error run();
  // Sends one message on the current connection. Writes are serialized by
  // the link; wsMu_ is not held while one waits.
  Error send(const proto::Msg& m);
  // Closes the current connection, if any, so that run() returns.
  void closeWS();
  bool connected();

  std::string serverURL();
  void setServerURL(const std::string& url);
  // The server asks this agent to move to address (a helper only, within
  // the operator's domains); tried on a task of its own.
  void maybeMove(const std::string& address);
  // Waits for a move under way to end.
  void finishMoves();
  // While set, loop() does not connect.
  std::atomic<bool>& paused() { return paused_; }

 private:
  // Waits d, or less once the loop is stopped.
  void pause(Clock::duration d);

  const options opt_;
  IdentityStore& identity_;
  Clock& clock_;
  const Dialer dial_;
  const std::string operatorDomains_;
  const Hooks hooks_;

  std::mutex wsMu_;  // guards ws_ only, never held through I/O
  std::shared_ptr<ServerLink> ws_;
  std::mutex srvMu_;  // guards cur_; may be taken inside the identity's cfgMu_
  std::string cur_;

  std::atomic<bool> moving_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> stop_{false};
  std::mutex waitMu_;  // with waitCv_: ends the back-off waits at a stop
  std::condition_variable waitCv_;

  TaskGroup moves_;  // declared last: joined before the fields go
};

// Whether the server may move an agent to address: wss, no user information,
// host equal to one of the domains or below one of them.
bool moveAllowed(const std::string& address, const std::string& domains);

}  // namespace zevrin
