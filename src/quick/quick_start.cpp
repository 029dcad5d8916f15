/*
 * Builds up and takes down the one-time instance: directories, program copy, identity file and
 * service. quickStart first runs quickStop, so each start begins from a cleaned state, and it
 * registers the service only once the files it needs are written. Both ways of ending a run meet
 * in removeQuickFiles, which keeps the identity but clears its password.
 */
#include "quick/quick_start.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "agent/identity.h"
#include "core/files.h"
#include "core/log.h"
#include "core/random.h"
#include "core/strings.h"
#include "install/layout.h"
#include "install/system_ops.h"

namespace zevrin::quick {

namespace fs = std::filesystem;

std::vector<std::string> serviceArgs(pid_t owner) {
  return {"qsservice", "-owner", std::to_string(owner)};
}

Result<std::string> quickStart(const std::string& program, const std::string& server, pid_t owner,
                               TempService& service) {
  quickStop(service);
  // Both paths are tested before anything is created or written, since later writes would follow a
  // link to a place outside the one-time folder.
  for (const std::string& p : {install::installDir(), install::dataDir()}) {
    if (install::isLink(p))
      return Error::make(sprintf("%s je poveznica (reparse point)", p.c_str()));
  }
  std::error_code ec;
  fs::create_directories(install::logsDir(), ec);
  if (ec) return Error::make(sprintf("%s: %s", install::logsDir().c_str(), ec.message().c_str()));
  // The directory gets its rights before the program is written into it, not afterwards.
  if (Error e = install::secureDir(install::installDir()); !e.ok())
    return Error::wrap("prava na " + install::installDir(), e);
  if (Error e = writeFileAtomic(install::installedExe(), program, 0700); !e.ok())
    return Error::wrap("kopiranje", e);

  agentConfig cfg;
  // A missing or undecodable identity file is no error: cfg then keeps its defaults and the start
  // goes on.
  if (auto text = readFile(install::installedConfig()); text.ok()) {
    if (auto old = decodeConfig(*text); old.ok()) cfg = *old;
  }
  // An identity belongs to one server. With the same server the old ID and secret are kept; with
  // another the whole record is reset, and only then are the server and the new password filled
  // in.
  if (cfg.Server != server) cfg = agentConfig{};
  cfg.Server = server;
  cfg.EnrollKey.clear();
  cfg.Password = randomPassword(8);
  if (Error e = writeFileAtomic(install::installedConfig(), encodeConfig(cfg), 0600); !e.ok())
    return e;

  if (Error e = service.create(install::installedExe(), serviceArgs(owner)); !e.ok())
    return Error::wrap("servis", e);
  if (Error e = service.start(); !e.ok()) return Error::wrap("pokretanje servisa", e);
  return cfg.Password;
}

void quickStop(TempService& service) {
  // When nothing was running or the request failed, there is no wait. Otherwise the polls sleep
  // 100 × 200 ms = 20 s at most, and removal follows even if the service still runs.
  if (auto accepted = service.sendStop(); accepted.ok() && *accepted) {
    for (int i = 0; i < kStopPolls; ++i) {
      auto running = service.active();
      if (!running.ok() || !*running) break;
      std::this_thread::sleep_for(kStopPoll);
    }
  }
  if (Error e = service.remove(); !e.ok()) logf("Brisanje servisa: %s", e.text().c_str());
  removeQuickFiles();
}

void removeQuickFiles() {
  const std::string exe = install::installedExe();
  for (int i = 0; i < kDeleteAttempts; ++i) {
    // A file that is already gone counts as deleted. With 25 attempts there are 24 pauses, about
    // 4.8 s in total, because none follows the last one.
    if (::unlink(exe.c_str()) == 0 || errno == ENOENT) break;
    if (i + 1 < kDeleteAttempts) std::this_thread::sleep_for(kDeleteRetry);
  }
  // The folder, the logs and the identity with ID and secret stay, so that
  // the computer keeps its ID for the next one-time support with the same
  // server; the password the user read out does not.
  for (const std::string& p : {install::installDir(), install::dataDir()}) {
    if (install::isLink(p)) return;
  }
  auto text = readFile(install::installedConfig());
  if (!text.ok()) return;
  auto cfg = decodeConfig(*text);
  // With no password left there is nothing to write, so a repeated clean-up leaves the file
  // untouched.
  if (!cfg.ok() || cfg->Password.empty()) return;
  cfg->Password.clear();
  if (Error e = writeFileAtomic(install::installedConfig(), encodeConfig(*cfg), 0600); !e.ok())
    logf("Brisanje lozinke: %s", e.text().c_str());
}

}  // namespace zevrin::quick
