// The permanent service's self-update. A loop fetches the signed manifest of
// the latest release now and then, downloads a newer program, checks its
// size and SHA-256, makes it prove that it runs by asking it for its
// version, and puts it in the place of the installed program while the
// helper and tray are stopped. A marker (update-pending.json) is left and the
// service asks to be started again. Each start of the new version counts in
// the marker; the new version is confirmed once its helper has stayed up, or
// rolled back to the previous program (kept as ".old") after three failed
// starts or when its helper keeps failing. A release that failed is recorded
// (update-failed.json) and never installed again.
//
// Locks: the supervisor's updMu() is held while the program is replaced or
// rolled back, and taken before the supervisor's own lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "net/http_client.h"
#include "release/manifest.h"
#include "service/service_main.h"
#include "service/supervisor.h"
#include "update/program_swap.h"
#include "update/update_files.h"

namespace zevrin::update {

// Starts of the new version before the next one rolls it back.
inline constexpr int kMaxAttempts = 3;
// The helper's failures in a row that roll an update back.
inline constexpr int kHelperFailLimit = 5;

struct Settings {
  // The release-signing key (empty: no updates), the build's own when none;
  // the running version, the build's own when empty.
  std::optional<std::string> publicKey;
  std::string version;
  // The installed program, the data folder and the identity file; the
  // installation's when empty.
  std::string exe;
  std::string dataDir;
  std::string config;
  // The clock of the supervisor (its uptimes and start time); the system's
  // when null.
  Clock* clock = nullptr;

  // The first check after the service's start, then every checkPeriod plus
  // a random part below checkJitter, drawn anew each time.
  Clock::duration firstCheck = std::chrono::seconds(120);
  Clock::duration checkPeriod = std::chrono::seconds(3600);
  Clock::duration checkJitter = std::chrono::seconds(600);
  // A marker of the running version is stale once the service has run this
  // long.
  Clock::duration staleAfter = std::chrono::seconds(960);
  // The new program's answer to "version" comes within this.
  std::chrono::milliseconds versionRunLimit = std::chrono::seconds(30);
  // The health watch looks this often; the update is confirmed once the
  // helper has run confirmUptime, or confirmAnyway after the start.
  Clock::duration healthPeriod = std::chrono::seconds(10);
  Clock::duration confirmUptime = std::chrono::seconds(120);
  Clock::duration confirmAnyway = std::chrono::seconds(900);

  // Called at the named steps of an installation: "pending" (the marker
  // written) and those of swapExe. Test builds stop the process there.
  StepHook atStep;
};

// The update cycle of one service run, on its supervisor.
class UpdateCycle {
 public:
  UpdateCycle(service::supervisor& sup, Settings s);

  // At the service's start, before anything else: puts an interrupted swap
  // in order and settles the marker (counts this start of a new version, or
  // rolls it back). True: the service must start again at once.
  bool checkPendingUpdate();
  // The periodic check, until the supervisor's context is cancelled; runs
  // the health watch that checkPendingUpdate() asked for beside itself.
  void updateLoop();
  // One check and, when a newer release is there, its installation.
  Error checkUpdate(net::HttpContext& ctx);
  // Watches the helper of a new version: confirms the update once it has
  // stayed up, or rolls it back when it keeps failing.
  void commitWhenHealthy(pendingUpdate marker);
  // Puts the previous program back and records the release as failed.
  // True: the service must start again (into the previous program).
  bool rollback(const pendingUpdate& marker, const std::string& reason);

  // The health watch that checkPendingUpdate() asked for, if any, and the
  // one that updateLoop() runs (handed over between the two).
  const std::optional<pendingUpdate>& watch() const { return watch_; }
  void setWatch(std::optional<pendingUpdate> marker) { watch_ = std::move(marker); }
  const Settings& settings() const { return s_; }

 private:
  Error install(const release::Manifest& m, const std::string& download);
  Clock::duration nextWait() const;

  service::supervisor& sup_;
  Settings s_;  // paths, key and version filled in
  Clock& clock_;
  ProgramFiles files_;
  std::optional<pendingUpdate> watch_;
};

// The service role's hooks: checkPendingUpdate and updateLoop of an
// UpdateCycle with these settings.
service::ServiceHooks serviceHooks(Settings s);

}  // namespace zevrin::update
