/*
 * Runs the service from its start to its exit code. cmdService() takes over the stop signals and
 * the log, then execute() repairs the installation, settles a pending update and starts the pipe,
 * the supervisor, the update loop and the session watch. The main thread then sleeps in
 * events.wait(), and what wakes it decides the code. The teardown follows a fixed order, since the
 * tasks and the watch all refer to sup.
 */
#include "service/service_main.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/version.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/tasks.h"
#include "install/entries.h"
#include "install/layout.h"
#include "install/service_control.h"
#include "local/pipe_commands.h"
#include "local/sas_service.h"
#include "registry/registry.h"
#include "release/own_exe.h"
#include "service/linux/logind_seat.h"
#include "service/service_events.h"
#include "service/service_host.h"
#include "service/session_watch.h"

extern char** environ;

namespace zevrin::service {

std::vector<std::string> helperEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // The '=' belongs to the prefix, so a variable whose name merely begins with NOTIFY_SOCKET is
    // kept.
    if (!startsWith(*e, "NOTIFY_SOCKET=")) env.emplace_back(*e);
  }
  return env;
}

LogFile::LogFile(const std::string& path) : saved_(logging::output()) {
  // If the file cannot be opened the log stays where it was, and the destructor sets that same
  // output again.
  if (auto f = logging::openLog(path)) logging::setOutput(f);
}

LogFile::~LogFile() {
  logging::setOutput(saved_);
}

namespace {

int execute(const ServiceHooks& hooks, ServiceEvents& events) {
  const std::string name = install::serviceName();
  logf("Servis %s %s pokrenut", name.c_str(), kVersion);
  supervisor::Deps deps;
  deps.seat = std::make_shared<LogindSeat>();
  auto self = release::ownExePath();
  deps.program = self.ok() ? *self : install::installedExe();
  deps.config = install::installedConfig();
  deps.logsDir = install::logsDir();
  deps.helperEnv = helperEnvironment();
  deps.onRestart = [&events] { events.postRestart(); };
  supervisor sup(deps);

  auto services = install::systemServices(name);
  install::ensureRecovery(*services);
  // Runs before the pipe, the tasks and the watch exist, so there is nothing to take down when it
  // asks for another start.
  if (hooks.checkPendingUpdate && hooks.checkPendingUpdate(sup)) {
    reportRunning();
    reportStopping();
    return 1;
  }
  auto reg = registry::systemRegistry();
  install::setInstalledVersion(*reg);
  local::ensureSASPolicy(*reg);
  // A failure here is logged and the service still starts.
  if (Error e = install::writeUninstallEntry(*reg); !e.ok())
    logf("Zapis u popisu aplikacija: %s", e.text().c_str());

  int code = 0;
  {
    auto pipe = local::serveServicePipe(std::make_shared<local::SasService>(), false);
    TaskGroup tasks;  // joined before sup goes
    tasks.spawn([&sup] { sup.run(); });
    if (hooks.updateLoop) tasks.spawn([&sup, &hooks] { hooks.updateLoop(sup); });
    auto watch = watchSessions([&sup] { sup.poke(); });
    reportRunning();
    const ServiceEvent ev = events.wait();
    reportStopping();
    // Comes first because it cancels ctx() and ends run(); without it joinAll() would wait for
    // tasks that have no reason to return.
    sup.shutdown();
    if (ev == ServiceEvent::Stop) {
      logf("Servis zaustavljen");
    } else {
      logf("Ponovno pokretanje servisa (nova verzija)");
      code = 1;
    }
    // Ends the watch while sup still exists, as its callback calls sup.poke().
    watch.reset();
    pipe->stop();
    tasks.joinAll();
  }
  return code;
}

}  // namespace

Result<int> cmdService(const ServiceHooks& hooks) {
  if (!startedAsService())
    return Error::make(sprintf("ovo pokreće Windows (servis %s); za instalaciju: %s install",
                               install::serviceName().c_str(), install::kProgramName));
  // Before any thread: the stop request is for this thread's wait only.
  ServiceEvents events;
  // Declared after events, so on the way out the former log output returns before the signal mask
  // does.
  LogFile log((std::filesystem::path(install::logsDir()) / "service.log").string());
  logging::setDateTime(true);
  return execute(hooks, events);
}

}  // namespace zevrin::service
