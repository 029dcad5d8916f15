// The commands of the two sockets. The status socket is served by the
// helper: the tray, the password window and the one-time window read the
// agent's state through it, ask for the one-time password and end sessions.
// The service socket is served by the service and does one thing only the
// service may do: Ctrl+Alt+Del.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/error.h"
#include "local/login_sessions.h"
#include "local/pipe_records.h"
#include "local/pipe_server.h"

namespace zevrin::local {

// What the status socket needs of the agent it serves.
class StatusHandler {
 public:
  virtual ~StatusHandler() = default;
  // A request from the console session: the tray or a window is watching.
  virtual void noteStatusRequest() = 0;
  virtual agentStatus status() = 0;
  // The server's policy: connections by ID and password are off.
  virtual bool noPassword() = 0;
  // Opens the one-time password or keeps the current one alive; with renew
  // always a new one. False while the policy switches passwords off.
  virtual std::pair<std::string, bool> openTempPassword(bool renew) = 0;
  virtual void closeTempPassword() = 0;
  // Ends every live session with reason; how many there were.
  virtual int endSessions(const std::string& reason) = 0;
};

// What the service socket needs of the service.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Sends the secure attention sequence, or errSasUnavailable().
  virtual Error sendSAS() = 0;
};

// There is no secure attention sequence to send.
const Error& errSasUnavailable();  // "sas.dll nije dostupan"

// The answer of the status socket to one request; quick in a one-time
// instance. The password and ending sessions are for clients in the console
// session only; the state goes to every client.
pipeResponse statusCommand(StatusHandler& agent, const pipeRequest& req, bool quick);
// The answer of the service socket; its status fields stay empty.
pipeResponse serviceCommand(ServiceHandler& service, const pipeRequest& req);

// Serve the sockets of this installation (of a one-time instance with quick)
// in the run directory, until the returned server is stopped or destroyed.
std::unique_ptr<PipeServer> serveStatusPipe(std::shared_ptr<StatusHandler> agent, bool quick,
                                            std::shared_ptr<LoginSessions> sessions);
std::unique_ptr<PipeServer> serveServicePipe(std::shared_ptr<ServiceHandler> service, bool quick);

}  // namespace zevrin::local
