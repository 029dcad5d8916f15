/*
 * Serves two requests of the server: it gathers and uploads the log package, and it schedules or
 * cancels a restart and replies.
 */
#include "agent/maintenance.h"

#include <filesystem>

#include "core/log.h"
#include "logs/log_upload.h"

namespace zevrin {

namespace {

// What a process without the means to restart the computer answers.
class NoRebooter : public reboot::Rebooter {
 public:
  Error rebootSystem(int64_t, const std::string&) override { return reboot::errNoPermission(); }
  Error cancelReboot() override { return reboot::errNoPermission(); }
};

}  // namespace

Maintenance::Maintenance(const options& opt, Deps deps)
    : opt_(opt),
      deps_(std::move(deps)),
      logsDir_((std::filesystem::path(opt.ConfigPath).parent_path() / "logs").string()) {
  // Filling both in here lets the methods dereference them without a null check; NoRebooter turns
  // a missing rebooter into a "no permission" answer.
  if (!deps_.http) deps_.http = std::make_shared<net::HttpClient>();
  if (!deps_.rebooter) deps_.rebooter = std::make_shared<NoRebooter>();
}

void Maintenance::uploadLogs(const std::string& token) {
  logs::PackageInput in;
  in.info = deps_.describe();
  in.ring = logging::ring().bytes();
  in.logsDir = logsDir_;
  // The outcome is logged there; the server hears nothing of it here.
  logs::uploadLogs(*deps_.http, in, deps_.serverURL(), token, &uploads_).ignore();
}

void Maintenance::onReboot(const proto::Msg& m) {
  proto::Msg reply;
  reply.Type = "reboot";
  reply.Token = m.Token;
  reboot::RebootRequest req{m.Technician, m.Delay, m.Cancel};
  reboot::RebootMode mode{opt_.Quick, opt_.Service, opt_.Demo};
  // The reply repeats the request's token and carries either OK or the error text. A reply that
  // cannot be sent is only logged; the restart is not undone.
  if (Error e = reboot::handleReboot(req, mode, *deps_.rebooter); !e.ok())
    reply.Error = e.text();
  else
    reply.OK = true;
  if (Error e = deps_.send(reply); !e.ok()) logf("Restart: odgovor serveru: %s", e.text().c_str());
}

// Acts through uploads_, the context that uploadLogs passes along; restarts are not touched.
void Maintenance::cancel() {
  uploads_.cancel();
}

}  // namespace zevrin
