/*
 * Answers requests on the status and service sockets and starts the servers that carry them. Each
 * server passes a request to its command function, which turns it into calls on the agent or the
 * service and returns one response. A refusal travels as the response's error text. On the status
 * socket the sameSession flag decides whether a client gets more than the state.
 */
#include "local/pipe_commands.h"

#include "core/log.h"
#include "local/pipe_names.h"

namespace zevrin::local {

const Error& errSasUnavailable() {
  static const Error e = Error::make("sas.dll nije dostupan");
  return e;
}

namespace {

constexpr const char* kUnknownCommand = "nepoznata naredba";

}  // namespace

pipeResponse statusCommand(StatusHandler& agent, const pipeRequest& req, bool quick) {
  // The tray and the one-time window run at the screen; a request from
  // elsewhere is no sign that the user there is watching.
  if (req.sameSession) agent.noteStatusRequest();
  pipeResponse resp;
  const std::string& cmd = req.Cmd;
  if (cmd == "status") {
    // the state only
  } else if (cmd == "pw" || cmd == "pw-new") {
    // Tested before the session, so in a one-time instance every client gets this same text.
    if (quick) {
      resp.Error = "nije dostupno u jednokratnoj pomoći";
    } else if (!req.sameSession) {
      resp.Error = "lozinku može otvoriti samo korisnik prijavljen na zaslon ovog računala";
      logf("Odbijen zahtjev za lozinkom iz druge Windows sesije");
    } else {
      // When ok is false the answer carries neither a password nor an error; the NoPassword field
      // set below reports the policy.
      auto [pw, ok] = agent.openTempPassword(cmd == "pw-new");
      if (ok) resp.Password = pw;
    }
  } else if (cmd == "pw-close") {
    if (req.sameSession) agent.closeTempPassword();
  } else if (cmd == "end") {
    // The status socket is open to every local user, not only to the one at
    // the screen: only that user may end a session.
    if (!req.sameSession) {
      resp.Error = "sesiju može prekinuti samo korisnik prijavljen na zaslon ovog računala";
      logf("Odbijen zahtjev za prekid sesije izvan sesije na zaslonu");
    } else {
      resp.Ended = agent.endSessions("korisnik računala je prekinuo sesiju");
      if (resp.Ended > 0) logf("Korisnik je prekinuo udaljenu sesiju (ikona u traci)");
    }
  } else {
    resp.Error = kUnknownCommand;
  }
  // Taken after the command has run. The cast assigns the base part alone, so Ended, Password and
  // Error set above survive, and a refused or unknown command still gets the state.
  static_cast<agentStatus&>(resp) = agent.status();
  resp.NoPassword = quick ? false : agent.noPassword();
  return resp;
}

pipeResponse serviceCommand(ServiceHandler& service, const pipeRequest& req) {
  pipeResponse resp;
  if (req.Cmd == "sas") {
    if (Error e = service.sendSAS(); !e.ok())
      resp.Error = e.text();
    else
      logf("Poslan Ctrl+Alt+Del (SendSAS)");
  } else {
    resp.Error = kUnknownCommand;
  }
  return resp;
}

std::unique_ptr<PipeServer> serveStatusPipe(std::shared_ptr<StatusHandler> agent, bool quick,
                                            std::shared_ptr<LoginSessions> sessions) {
  PipeServer::Options opt;
  opt.path = statusPipePath(quick);
  opt.access = PipeAccess::EveryLocalUser;
  opt.sessions = std::move(sessions);
  // The lambda holds its own shared_ptr, so the agent lives at least as long as the handler.
  auto server = std::make_unique<PipeServer>(
      opt, [agent, quick](const pipeRequest& req) { return statusCommand(*agent, req, quick); });
  server->start();
  return server;
}

std::unique_ptr<PipeServer> serveServicePipe(std::shared_ptr<ServiceHandler> service, bool quick) {
  // sessions stays unset, so no request has sameSession; serviceCommand does not look at it, and
  // access rests on RootOnly.
  PipeServer::Options opt;
  opt.path = servicePipePath(quick);
  opt.access = PipeAccess::RootOnly;
  auto server = std::make_unique<PipeServer>(
      opt, [service](const pipeRequest& req) { return serviceCommand(*service, req); });
  server->start();
  return server;
}

}  // namespace zevrin::local
