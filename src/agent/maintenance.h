// The server's maintenance requests: "logs" (the log package, uploaded over
// HTTP with the request's token; nothing goes back on the signalling
// connection) and "reboot" (a restart scheduled or cancelled, answered with
// "reboot"). Each request runs on a task of its own, started by the agent;
// several may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/options.h"
#include "core/error.h"
#include "logs/log_package.h"
#include "net/http_client.h"
#include "proto/msg.h"
#include "reboot/reboot.h"

namespace zevrin {

class Maintenance {
 public:
  struct Deps {
    std::shared_ptr<net::HttpClient> http;       // a default client when null
    std::shared_ptr<reboot::Rebooter> rebooter;  // restarts refused when null
    // What "info.txt" tells of the process now.
    std::function<logs::ProcessInfo()> describe;
    // The server address in use.
    std::function<std::string()> serverURL;
    std::function<Error(const proto::Msg&)> send;
  };
  Maintenance(const options& opt, Deps deps);
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // Builds the log package and uploads it with token; the outcome is logged.
  void uploadLogs(const std::string& token);
  // Decides a "reboot" request, carries it out and sends the reply.
  void onReboot(const proto::Msg& m);
  // Uploads under way end at once, later ones fail at once (the agent stops).
  void cancel();

 private:
  const options opt_;
  Deps deps_;
  // The installation's logs folder: "logs" beside the identity file.
  const std::string logsDir_;
  net::HttpContext uploads_;
};

}  // namespace zevrin
