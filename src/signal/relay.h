// The agents' and the consoles' side of the server. Agents register and get
// their identity; a console asks for a device, and the session's set-up
// (connect, auth, offer, answer, bye) is passed between the two, each step
// only in the state the session has reached.
//
// Runs on the server's thread only.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/error.h"
#include "proto/msg.h"
#include "signal/config.h"
#include "signal/connection_limits.h"
#include "signal/device_reports.h"
#include "signal/http_types.h"
#include "signal/rate_limit.h"
#include "signal/state_writer.h"
#include "signal/store.h"

namespace zevrin::signal {

class Relay {
 public:
  // cfg must outlive the relay; ex is the server's thread.
  Relay(const Config& cfg, DeviceStore store, boost::asio::any_io_executor ex);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Takes over a connection whose request opens the agents' WebSocket.
  void openAgent(beast::tcp_stream&& stream, Request req, ConnectionInfo info);
  // Takes over a connection whose request opens the consoles' WebSocket.
  void openConsole(beast::tcp_stream&& stream, Request req, ConnectionInfo info);

  // Sets whether the device may be reached without its password, saves the
  // state and, when the device is online, tells it. The result says whether
  // it was online; the errors are errUnknownDevice() and a failed save.
  Result<bool> setNoPassword(const std::string& id, bool noPassword);
  static Error errUnknownDevice();

  // The devices known, and what they reported.
  const DeviceStore& devices() const { return store_; }
  DeviceReports& reports() { return reports_; }
  bool isOnline(const std::string& id) { return online(id) != nullptr; }
  // Sends m to the device's agent; false when it is not online.
  bool sendToDevice(const std::string& id, const proto::Msg& m);

 private:
  class AgentPeer;
  class ConsolePeer;

  // One technician's request from the console's connect to the end of the
  // session. Until the answer it is pending: it counts against its
  // console's bound and ends at expires.
  struct RelayedSession {
    enum class State { Asked, Approved, Offered, Answered };
    std::string sid, deviceId, technician;
    std::weak_ptr<ConsolePeer> console;
    std::string consoleAddress, client;  // the console's address, and its client key
    State state = State::Asked;
    SteadyClock::time_point expires;
  };
  using SessionMap = std::map<std::string, RelayedSession>;

  void agentMessage(AgentPeer& a, const std::string& text);
  void onRegister(AgentPeer& a, const proto::Msg& m);
  // Answers error and closes the connection.
  void refuseAgent(AgentPeer& a, const std::string& error);
  // Makes a the connection of device id (replacing an older one).
  void attach(const std::shared_ptr<AgentPeer>& a, const std::string& id);
  void agentClosed(AgentPeer& a);
  void consoleOpened(const std::shared_ptr<ConsolePeer>& c);
  void consoleMessage(ConsolePeer& c, const std::string& text);
  void onConsoleConnect(ConsolePeer& c, const proto::Msg& m);
  void consoleClosed(ConsolePeer& c);

  // The session is no longer pending (answered or about to go).
  void leavePending(RelayedSession& s);
  SessionMap::iterator eraseSession(SessionMap::iterator it);
  void eraseSession(const std::string& sid);
  // Ends the pending sessions whose time is up; armExpiry() schedules it.
  void expire();
  void armExpiry(SteadyClock::time_point at);

  AgentPeer* online(const std::string& id);
  RelayedSession* sessionOfAgent(const AgentPeer& a, const std::string& sid);
  RelayedSession* sessionOfConsole(const ConsolePeer& c, const std::string& sid);

  const Config& cfg_;
  DeviceStore store_;
  StateWriter writer_;      // after store_, which it writes
  RateLimit enrolLimit_;    // registrations that create a device, by client
  RateLimit connectFails_;  // connect requests not approved (yet), by client
  std::map<std::string, std::shared_ptr<AgentPeer>> agents_;  // online agents by device ID
  std::set<std::shared_ptr<ConsolePeer>> consoles_;
  SessionMap sessions_;  // by sid
  boost::asio::steady_timer expiry_;
  bool expiryArmed_ = false;
  DeviceReports reports_;
};

}  // namespace zevrin::signal
