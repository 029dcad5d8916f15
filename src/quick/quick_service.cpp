/*
 * Supervises a helper for one owner process until an event ends the wait, then shuts everything
 * down in a fixed order. cmdQuickService checks the flags, switches the layout to the one-time
 * instance and opens the log before it calls executeQuick. There the owner watch posts into the
 * same ServiceEvents object that delivers a stop, so one wait decides why the run ends. A stop
 * leaves the registration and files alone, while a vanished owner has them removed here.
 */
#include "quick/quick_service.h"

#include <filesystem>

#include "agent/version.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/tasks.h"
#include "install/layout.h"
#include "local/pipe_commands.h"
#include "local/sas_service.h"
#include "quick/owner_watch.h"
#include "quick/quick_start.h"
#include "quick/temp_service.h"
#include "release/own_exe.h"
#include "service/linux/logind_seat.h"
#include "service/service_events.h"
#include "service/service_host.h"
#include "service/service_main.h"
#include "service/session_watch.h"
#include "service/supervisor.h"

namespace zevrin::quick {

namespace {

int executeQuick(service::ServiceEvents& events, pid_t owner) {
  const std::string name = install::serviceName();
  logf("Servis %s %s pokrenut", name.c_str(), kVersion);
  service::supervisor::Deps deps;
  deps.seat = std::make_shared<service::LogindSeat>();
  auto self = release::ownExePath();
  // If the path of the running program cannot be found, the helper is started from the copy that
  // quickStart put in place.
  deps.program = self.ok() ? *self : install::installedExe();
  deps.config = install::installedConfig();
  deps.logsDir = install::logsDir();
  deps.helperEnv = service::helperEnvironment();
  deps.quick = true;
  service::supervisor sup(deps);

  service::ServiceEvent ev;
  {
    // An error does not keep the service alive: it is logged, and postOwnerGone() follows as it
    // does for a plain exit.
    auto watch = watchOwner(owner, [&events, owner](const Error& err) {
      if (!err.ok())
        logf("Prozor jednokratne pomoći (PID %d) ne postoji: %s", static_cast<int>(owner),
             err.text().c_str());
      events.postOwnerGone();
    });
    auto pipe = local::serveServicePipe(std::make_shared<local::SasService>(), true);
    TaskGroup tasks;  // joined before sup goes
    tasks.spawn([&sup] { sup.run(); });
    auto sessions = service::watchSessions([&sup] { sup.poke(); });
    service::reportRunning();
    do {
      ev = events.wait();
    } while (ev == service::ServiceEvent::Restart);  // nothing here asks for one
    service::reportStopping();
    // shutdown() has to precede joinAll(), because the task sits in sup.run() until then. The
    // session watch goes while sup still exists, since its callback holds a reference to it.
    sup.shutdown();
    sessions.reset();
    pipe->stop();
    tasks.joinAll();
  }
  // quickStop() sends the stop and afterwards removes the service and files itself, so nothing is
  // deleted on this path.
  if (ev == service::ServiceEvent::Stop) {
    logf("Servis zaustavljen");
    return 0;
  }
  logf("Prozor jednokratne pomoći je zatvoren: uklanjam servis");
  if (Error e = systemTempService(name)->remove(); !e.ok())
    logf("Brisanje servisa: %s", e.text().c_str());
  // The launcher cannot clean up any more: the copy and the password go now.
  removeQuickFiles();
  return 0;
}

}  // namespace

Result<int> cmdQuickService(const std::vector<std::string>& args) {
  int64_t owner = 0;
  FlagSet fs("qsservice");
  fs.integer(&owner, "owner", 0, "PID prozora jednokratne pomoći");
  switch (fs.parse(args)) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      return Error::make(fs.usage());
    case FlagSet::Outcome::Error:
      return Error::make(fs.message());
  }
  // Checked while still 64 bits wide, because the later cast to pid_t could turn a larger number
  // into another process's PID.
  if (owner < 0 || owner > INT32_MAX) return Error::make("-owner: neispravan PID");
  // Must come before serviceName() and logsDir() are asked, as both depend on the instance.
  install::setQuickInstance();
  if (!service::startedAsService())
    return Error::make(sprintf("ovo pokreće Windows (servis %s)", install::serviceName().c_str()));
  // Before any thread: the stop request is for this thread's wait only.
  service::ServiceEvents events;
  int code = 0;
  {
    service::LogFile log((std::filesystem::path(install::logsDir()) / "service.log").string());
    logging::setDateTime(true);
    code = executeQuick(events, static_cast<pid_t>(owner));
  }
  return code;
}

}  // namespace zevrin::quick
