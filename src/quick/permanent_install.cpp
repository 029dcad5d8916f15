/*
 * Turns one-time support into a permanent installation. It refuses if the permanent service
 * exists, prepares and secures the data folder, stores the current identity there, then runs its
 * own program with the install command and waits for the result. The steps depend on each other:
 * the folder must be secured before the secret is written, and the identity must be in place
 * before the child starts.
 */
#include "quick/permanent_install.h"

#include <filesystem>

#include "agent/identity.h"
#include "core/files.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strings.h"
#include "install/layout.h"
#include "install/service_control.h"
#include "install/system_ops.h"
#include "release/own_exe.h"

namespace zevrin::quick {

namespace fs = std::filesystem;

namespace {

constexpr auto kInstallTimeout = std::chrono::minutes(5);

}  // namespace

Error runPermanentInstall(const std::string& id, const std::string& secret,
                          const std::string& server, const std::string& enrollKey) {
  // The permanent service by its own name, whatever this instance is.
  auto permanent = install::systemServices(install::kServiceName);
  if (auto q = permanent->query(); q.ok() && q->installed)
    return Error::make("Zevrin agent je već instaliran");

  const std::string data =
      (fs::path(install::programFiles()) / install::kServiceName / "data").string();
  // Checked before anything is created, since create_directories and the later writes would follow
  // a link to wherever it points.
  if (install::isLink(data))
    return Error::make(sprintf("%s je poveznica (reparse point)", data.c_str()));
  std::error_code ec;
  // Creating the logs folder creates data along the way; folders that already exist are no error.
  fs::create_directories(fs::path(data) / "logs", ec);
  if (ec) return Error::make(sprintf("%s: %s", data.c_str(), ec.message().c_str()));
  if (Error e = install::secureDir(data); !e.ok()) return e;
  // An identity needs both parts. With either one empty no agent.json is written, and the child
  // has only the enrolment key to go by.
  if (!id.empty() && !secret.empty()) {
    agentConfig cfg;
    cfg.Server = server;
    cfg.ID = id;
    cfg.Secret = secret;
    if (Error e =
            writeFileAtomic((fs::path(data) / "agent.json").string(), encodeConfig(cfg), 0600);
        !e.ok())
      return e;
  }

  auto self = release::ownExePath();
  if (!self.ok()) return self.error();
  ProcessOptions o;
  o.timeout = kInstallTimeout;
  // The enrolment key travels in the environment, never on a command line.
  o.extraEnv = {"ZEVRIN_INSTALL_ENROLL=" + enrollKey};
  auto r = runCaptured({*self, "install", "-server", server, "-silent"}, o);
  if (!r.ok()) return r.error();
  // Logged before the result is judged, so that a failed installation leaves its output in the log
  // too.
  if (std::string out = trimSpace(r->output); !out.empty()) logf("Instalacija: %s", out.c_str());
  // Asked before the signal and exit code, so a run that took over five minutes is reported as
  // late and not by how it ended.
  if (r->timedOut) return Error::make("instalacija nije završila na vrijeme");
  if (r->signal != 0) return Error::make(sprintf("instalacija: signal %d", r->signal));
  if (r->exitCode != 0) return Error::make(sprintf("instalacija: izlazni kod %d", r->exitCode));
  return {};
}

}  // namespace zevrin::quick
