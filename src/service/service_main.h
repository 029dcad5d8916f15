// The service role: what the service manager starts as the installed
// agent's service. It logs into the service's log file, repairs the
// service's recovery settings and the entries of the installation, makes
// sure the Ctrl+Alt+Del policy lets services send the sequence, settles a
// pending update, serves the service socket, runs the supervisor of the
// helper and tray and the update loop, and ends with exit code 0 when asked
// to stop, or 1 when it must be started again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "service/supervisor.h"

namespace zevrin::service {

// The parts that the update cycle plugs in.
struct ServiceHooks {
  // Before anything else starts: settles an installed update (counts the
  // start, or rolls it back). True: the service must start again at once.
  std::function<bool(supervisor&)> checkPendingUpdate;
  // The update loop on a task of its own; returns once sup.ctx() is
  // cancelled.
  std::function<void(supervisor&)> updateLoop;
};

// The service's environment for its children, without what is the
// service's own channel to the service manager (NOTIFY_SOCKET).
std::vector<std::string> helperEnvironment();

// The standard log writes into the file while this lives.
class LogFile {
 public:
  explicit LogFile(const std::string& path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

 private:
  std::shared_ptr<LogSink> saved_;
};

// The exit code of the service, or an error: not started as a service
// ("ovo pokreće Windows (servis ZevrinAgent); za instalaciju: zevrin-agent
// install").
Result<int> cmdService(const ServiceHooks& hooks = {});

}  // namespace zevrin::service
