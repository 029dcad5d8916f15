/*
 * Carries an update of the agent across service restarts. checkUpdate fetches a newer release,
 * tries it out and passes it to install, which writes a marker, swaps the program and asks for a
 * restart. At the next start checkPendingUpdate reads that marker, settles an interrupted swap,
 * counts the start and either rolls back or leaves a watch. updateLoop, which has to run after it,
 * starts that watch, and commitWhenHealthy then confirms the version or rolls it back. install and
 * rollback both hold sup_.updMu() while they change the program.
 */
#include "update/update_cycle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>

#include "agent/identity.h"
#include "agent/version.h"
#include "core/files.h"
#include "core/log.h"
#include "core/process.h"
#include "core/random.h"
#include "core/strings.h"
#include "core/thread.h"
#include "install/layout.h"
#include "release/update_key.h"
#include "update/durable_files.h"
#include "update/release_fetch.h"

namespace zevrin::update {

namespace {

// The new program's answer to "version": its standard output without the
// white space around it, and what went wrong with the run, if anything.
struct VersionAnswer {
  std::string text;
  Error err;
};

// Text and error can both be set: output is kept when the program timed out or failed, so that the
// caller can quote it.
VersionAnswer askVersion(const std::string& program, std::chrono::milliseconds limit) {
  ProcessOptions o;
  o.timeout = limit;
  o.stdoutOnly = true;
  auto r = runCaptured({program, "version"}, o);
  if (!r.ok()) return {"", r.error()};
  VersionAnswer a{trimSpace(r->output), {}};
  if (r->timedOut) {
    a.err = Error::make(sprintf(
        "ne završava ni nakon %lld s",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  } else if (r->signal != 0) {
    a.err = Error::make(sprintf("završio je signalom %d", r->signal));
  } else if (r->exitCode != 0) {
    a.err = Error::make(sprintf("izlazni kod %d", r->exitCode));
  }
  return a;
}

// Deletes the files in dir: downloads of an attempt that a stop cut short.
void clearFolder(const std::string& dir) {
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields no entries instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) ::unlink(e.path().c_str());
  }
}

// Deletes path when it goes out of scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  // A copy would delete the file as soon as the first of the two went out of scope.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace

UpdateCycle::UpdateCycle(service::supervisor& sup, Settings s)
    : sup_(sup), s_(std::move(s)), clock_(s_.clock ? *s_.clock : systemClock()) {
  // Only settings left unset get the installed agent's values; the others stay as the caller gave
  // them.
  if (!s_.publicKey) s_.publicKey = release::updatePublicKey();
  if (s_.version.empty()) s_.version = kVersion;
  if (s_.exe.empty()) s_.exe = install::installedExe();
  if (s_.dataDir.empty()) s_.dataDir = install::dataDir();
  if (s_.config.empty()) s_.config = install::installedConfig();
  files_.exe = s_.exe;
}

Clock::duration UpdateCycle::nextWait() const {
  const auto jitter = std::chrono::duration_cast<std::chrono::milliseconds>(s_.checkJitter);
  // The cap keeps limit + 1 from wrapping to 0. A jitter of 2 s draws from 0 to 2000 ms on top of
  // checkPeriod.
  const auto limit = static_cast<uint32_t>(std::min<int64_t>(jitter.count(), UINT32_MAX - 1));
  return s_.checkPeriod + std::chrono::milliseconds(randomBelow(limit + 1));
}

// True means that the previous program was put back and the service has to restart to run it.
bool UpdateCycle::checkPendingUpdate() {
  const std::string path = pendingPath(s_.dataDir);
  std::optional<pendingUpdate> marker = readPending(path);
  // An unconfirmed marker that names the running version shows that the swap did replace the
  // program and that this process is the new one.
  const bool newVersion = marker && !marker->Committed && marker->To == s_.version;
  if (settleSwap(files_, newVersion))
    logf("Prekinuta zamjena programa je dovršena: prethodni program je %s",
         files_.oldFile().c_str());
  if (!marker) {
    removeQuietly(files_.oldFile());
    return false;
  }
  if (newVersion) {
    // Counted and saved before the version does its work, so that a crash later in this run still
    // counts. If kMaxAttempts were 3, starts 1 to 3 would go on and the fourth would roll back,
    // reporting 3 attempts.
    marker->Attempts += 1;
    // Not counted, this start only puts the rollback off by one.
    writePending(path, *marker).ignore();
    if (marker->Attempts > kMaxAttempts)
      return rollback(*marker, sprintf("se ne pokreće (%lld pokušaja)",
                                       static_cast<long long>(marker->Attempts - 1)));
    logf("Nova verzija %s (s %s), pokretanje %lld", marker->To.c_str(), marker->From.c_str(),
         static_cast<long long>(marker->Attempts));
    watch_ = *marker;
    return false;
  }
  // Here the marker is either committed or names another version, so nothing is left to confirm.
  if (Error e = removeRetry(path); !e.ok()) logf("update-pending.json: %s", e.text().c_str());
  // An update that was never confirmed keeps its fallback.
  if (!marker->Committed) return false;
  removeQuietly(files_.oldFile());
  return false;
}

void UpdateCycle::updateLoop() {
  const service::Cancel& ctx = sup_.ctx();
  Thread watch;
  // The marker is copied into the thread, which then does not depend on watch_.
  if (watch_) watch = Thread([this, m = *watch_] { commitWhenHealthy(m); });
  if (s_.publicKey->empty()) {
    logf("Automatsko ažuriranje isključeno (verzija bez ključa)");
    return;  // the watch still settles the update under way
  }
  net::HttpContext http;
  // A stop of the service ends a request under way.
  Thread cancelRequests([&ctx, &http] {
    // The hour only bounds a single wait; the loop ends once waitFor reports the stop.
    while (!ctx.waitFor(std::chrono::hours(1))) {
    }
    http.cancel();
  });
  const std::string path = pendingPath(s_.dataDir);
  for (Clock::duration wait = s_.firstCheck; !ctx.waitFor(wait); wait = nextWait()) {
    if (auto m = readPending(path); m && !m->Committed) {
      // An update is being confirmed, or the marker is someone else's.
      if (m->To != s_.version || clock_.now() - sup_.started() <= s_.staleAfter) continue;
      logf("Zaostala oznaka ažuriranja na %s – brišem je", m->To.c_str());
      if (Error e = removeRetry(path); !e.ok()) {
        logf("update-pending.json: %s", e.text().c_str());
        continue;
      }
    }
    if (Error e = checkUpdate(http); !e.ok()) logf("Ažuriranje: %s", e.text().c_str());
  }
}

Error UpdateCycle::checkUpdate(net::HttpContext& ctx) {
  // Read anew for each check, so that a changed server address counts without a restart.
  auto text = readFile(s_.config);
  if (!text.ok()) return text.error();
  auto cfg = decodeConfig(*text);
  if (!cfg.ok()) return Error::wrap(s_.config, cfg.error());
  auto found = fetchManifest(ctx, cfg->Server, *s_.publicKey, s_.version);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return {};
  const release::Manifest& m = **found;
  // This release failed before.
  if (auto f = readFailed(failedPath(s_.dataDir)); f && equalFold(f->SHA256, m.SHA256)) return {};
  logf("Dostupna je verzija %s (trenutna %s), preuzimam", m.Version.c_str(), s_.version.c_str());
  const std::string dir = (std::filesystem::path(s_.dataDir) / "update").string();
  clearFolder(dir);
  auto download = downloadUpdate(ctx, cfg->Server, m, dir);
  if (!download.ok()) return download.error();
  // swapExe copies the download instead of moving it, so it can be deleted on every return from
  // here, success included.
  RemoveOnExit remove(*download);
  // Verified: it may run.
  if (::chmod(download->c_str(), 0755) != 0)
    return Error::make(sprintf("chmod %s: %s", download->c_str(), sysErrorText(errno).c_str()));
  // The answer must equal the manifest's version exactly, because after the swap
  // checkPendingUpdate recognises the update by comparing marker->To with the running version.
  VersionAnswer answer = askVersion(*download, s_.versionRunLimit);
  if (!answer.err.ok() || answer.text != m.Version) {
    // Remembered with its digest, so that the same file is not downloaded and tried again at every
    // check, while a release with other bytes gets its chance.
    writeFailed(failedPath(s_.dataDir), {m.Version, m.SHA256}).ignore();
    return Error::make(sprintf("nova verzija se ne javlja ispravno (%s, %s) – preskačem je",
                               quote(answer.text).c_str(),
                               answer.err.ok() ? "<nil>" : answer.err.text().c_str()));
  }
  return install(m, *download);
}

Error UpdateCycle::install(const release::Manifest& m, const std::string& download) {
  std::unique_lock<std::mutex> upd(sup_.updMu());
  // Tested under the lock, since a stop may have come while this thread waited for it.
  if (sup_.ctx().cancelled()) return net::errCancelled();
  sup_.pauseChildren();
  // Every failure after pauseChildren() leaves through here; otherwise the children would stay
  // paused.
  auto undo = [&](const Error& e) {
    upd.unlock();
    sup_.resume();
    return e;
  };
  const std::string path = pendingPath(s_.dataDir);
  pendingUpdate marker{s_.version, m.Version, m.SHA256, 0, std::chrono::system_clock::now(), false};
  // Written before the swap: if the process ends right after the program is replaced, the next
  // start needs the marker to count attempts and roll back.
  if (Error e = writePending(path, marker); !e.ok())
    return undo(Error::wrap("update-pending.json", e));
  if (s_.atStep) s_.atStep("pending");
  if (Error e = swapExe(files_, download, s_.atStep); !e.ok()) {
    removeRetry(path).ignore();  // the program is as it was; a marker left names another version
    return undo(Error::wrap("zamjena programa", e));
  }
  upd.unlock();
  logf("Instalirana verzija %s, ponovno pokrećem servis", m.Version.c_str());
  sup_.restart();
  return {};
}

void UpdateCycle::commitWhenHealthy(pendingUpdate marker) {
  const Clock::time_point start = clock_.now();
  for (;;) {
    if (sup_.ctx().waitFor(s_.healthPeriod)) return;
    const service::supervisor::Health h = sup_.health();
    // Failures are looked at before success, so a helper at its fail limit leads to a rollback
    // even when confirmAnyway has already passed.
    if (h.fastFails >= kHelperFailLimit || h.startFails >= kHelperFailLimit) {
      if (rollback(marker, "ne radi (pomoćni proces se ne pokreće ili stalno pada)"))
        sup_.restart();
      return;
    }
    // The second condition confirms by elapsed time alone, for a helper whose uptime never reaches
    // confirmUptime.
    if (sup_.helperUptime() >= s_.confirmUptime || clock_.now() - start >= s_.confirmAnyway) break;
  }
  const std::string path = pendingPath(s_.dataDir);
  if (Error e = removeRetry(path); !e.ok()) {
    logf("update-pending.json se ne može obrisati (%s) – označavam ga potvrđenim",
         e.text().c_str());
    // The next start does not take a committed marker for a new version: it counts no attempt, and
    // tries again to delete the marker before it removes E.old.
    marker.Committed = true;
    if (Error w = writePending(path, marker); !w.ok())
      logf("update-pending.json: %s", w.text().c_str());
  }
  // Not earlier, because a rollback needs E.old as its source.
  removeQuietly(files_.oldFile());
  logf("Verzija %s radi – ažuriranje potvrđeno", marker.To.c_str());
}

bool UpdateCycle::rollback(const pendingUpdate& marker, const std::string& reason) {
  std::lock_guard<std::mutex> upd(sup_.updMu());
  logf("Verzija %s %s: vraćam %s", marker.To.c_str(), reason.c_str(), marker.From.c_str());
  // Recorded before the swap, so that the previous program, once back, does not install the same
  // release again.
  writeFailed(failedPath(s_.dataDir), {marker.To, marker.SHA256}).ignore();
  const std::string path = pendingPath(s_.dataDir);
  if (Error e = swapExe(files_, files_.oldFile(), s_.atStep); !e.ok()) {
    logf("Vraćanje nije uspjelo: %s", e.text().c_str());
    removeRetry(path).ignore();  // the new program stays; a marker left would only be stale
    // The new program keeps running, so no restart is asked for.
    return false;
  }
  removeRetry(path).ignore();  // the previous program is back; it deletes a marker left
  return true;
}

// Each hook builds a cycle of its own, so the watch cannot travel inside the object; the shared
// pointer lives as long as either lambda.
service::ServiceHooks serviceHooks(Settings s) {
  // The health watch that the start asks for, handed to the loop's task
  // (the two run one after the other, once per service run).
  auto handover = std::make_shared<std::optional<pendingUpdate>>();
  service::ServiceHooks h;
  h.checkPendingUpdate = [s, handover](service::supervisor& sup) {
    UpdateCycle cycle(sup, s);
    const bool restart = cycle.checkPendingUpdate();
    *handover = cycle.watch();
    return restart;
  };
  h.updateLoop = [s, handover](service::supervisor& sup) {
    UpdateCycle cycle(sup, s);
    // The exchange empties the handover, so a watch is started only once.
    cycle.setWatch(std::exchange(*handover, std::nullopt));
    cycle.updateLoop();
  };
  return h;
}

}  // namespace zevrin::update
