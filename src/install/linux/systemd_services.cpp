/*
 * Drives one systemd unit by editing its file and running systemctl. install() and setRecovery()
 * read the unit file, pass its text through the functions of unit_file.h, write it back whole and
 * have systemd load it again. State comes the other way: show() turns systemctl's property lines
 * into a map, from which queryFromShow() and recoveryIntact() draw their answers. A written file
 * counts for systemd only after daemon-reload, so each change of the file is followed by one.
 */
#include "install/linux/systemd_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"
#include "install/linux/unit_file.h"

namespace zevrin::install {

namespace fs = std::filesystem;

namespace {

constexpr auto kSystemctlTimeout = std::chrono::seconds(120);

}  // namespace

const std::vector<std::string>& layoutVariables() {
  static const std::vector<std::string> names = {"ZEVRIN_PROGRAM_FILES", "ZEVRIN_REGISTRY_DIR",
                                                 "ZEVRIN_RUN_DIR"};
  return names;
}

// Works on the map alone, without running systemctl. A property that is missing reads as empty.
// For example, "not-found" with "inactive" is not installed and leaves the state at its default,
// while "not-found" with "active" is installed and running.
ServiceQuery queryFromShow(const std::map<std::string, std::string>& props) {
  auto get = [&](const char* k) {
    auto it = props.find(k);
    return it == props.end() ? std::string() : it->second;
  };
  ServiceQuery q;
  const std::string load = get("LoadState");
  const std::string active = get("ActiveState");
  const std::string sub = get("SubState");
  // A unit without file that still runs is still the service.
  q.installed =
      !(load == "not-found" && (active == "inactive" || active == "failed" || active.empty()));
  if (!q.installed) return q;
  if (active == "active" || active == "reloading") {
    q.state = RunState::Running;
  } else if (active == "activating") {
    // Waiting out the delay before a restart: stopped until it starts again.
    q.state = sub == "auto-restart" ? RunState::Stopped : RunState::StartPending;
  } else if (active == "deactivating") {
    q.state = RunState::StopPending;
  } else {
    // "inactive", "failed" and states not named above all end here.
    q.state = RunState::Stopped;
  }
  return q;
}

std::unique_ptr<ServiceControl> systemServices(const std::string& name) {
  return std::make_unique<SystemdServices>(name);
}

SystemdServices::SystemdServices(std::string name, SystemdPaths paths)
    : name_(std::move(name)), paths_(std::move(paths)) {}

std::string SystemdServices::unitPath() const {
  return (fs::path(paths_.unitDir) / unitName()).string();
}

// The arguments go to the program as a list, so no quoting is needed. On a non-zero exit the error
// is what systemctl printed; only when it printed nothing is a text made from the timeout or the
// exit code.
Result<std::string> SystemdServices::systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {paths_.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.timeout = kSystemctlTimeout;
  auto r = runCaptured(argv, o);
  if (!r.ok()) return r.error();
  if (r->exitCode != 0) {
    std::string out = trimSpace(r->output);
    if (out.empty())
      out = r->timedOut ? "systemctl nije završio na vrijeme"
                        : sprintf("systemctl: izlazni kod %d", r->exitCode);
    return Error::make(out);
  }
  return r->output;
}

Result<std::map<std::string, std::string>> SystemdServices::show(
    const std::vector<std::string>& props) {
  std::vector<std::string> args = {"show"};
  for (const auto& p : props) args.push_back("--property=" + p);
  // After "--" a unit name that begins with a dash is not taken for an option.
  args.push_back("--");
  args.push_back(unitName());
  auto out = systemctl(args);
  if (!out.ok()) return out.error();
  std::map<std::string, std::string> m;
  std::istringstream in(*out);
  for (std::string l; std::getline(in, l);) {
    // Splits at the first "=" only, so a value may contain more of them: "A=b=c" gives "A" the
    // value "b=c".
    size_t eq = l.find('=');
    if (eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
  }
  // Without a running systemd, systemctl show may print nothing at all.
  if (m.find("LoadState") == m.end())
    return Error::make("systemctl show: nema stanja jedinice " + unitName());
  return m;
}

Error SystemdServices::install(const ServiceSpec& spec) {
  // The result is not used beyond its success: it shows that systemd answers before any file is
  // touched.
  auto props = show({"LoadState"});
  if (!props.ok()) return Error::wrap("upravitelj servisa", props.error());
  // Taken from the environment of the installing process, so the service later computes the same
  // paths as this command.
  const std::string env = layoutEnvironment(layoutVariables());
  const std::string path = unitPath();
  auto old = readFile(path);
  std::string text;
  const bool exists = old.ok();
  if (exists) {
    text = updateUnit(*old, spec, env);
  } else {
    struct stat st {};
    // The read failed, but only a file that is really absent may be written anew. One that exists
    // and can't be read would lose an administrator's settings.
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT)
      return Error::wrap("izmjena servisa", old.error());
    text = newUnit(spec, env);
  }
  const char* what = exists ? "izmjena servisa" : "stvaranje servisa";
  if (Error e = makeParentDirs(path); !e.ok()) return Error::wrap(what, e);
  if (Error e = writeFileAtomic(path, text, 0644); !e.ok()) return Error::wrap(what, e);
  // The reload comes before enable, so that systemd works with the text just written.
  if (auto r = systemctl({"daemon-reload"}); !r.ok()) return Error::wrap(what, r.error());
  // Started at every boot.
  if (auto r = systemctl({"enable", "--", unitName()}); !r.ok())
    return Error::wrap(what, r.error());
  // updateUnit() leaves the recovery keys alone, so for an existing unit this puts them in. A new
  // unit has them from newUnit() already, and the call then only loads the units again.
  if (Error e = setRecovery(); !e.ok()) return Error::wrap("oporavak servisa", e);
  return {};
}

Error SystemdServices::setRecovery() {
  const std::string path = unitPath();
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  // withRecovery() gives back the same text when its keys are already in place, so comparing the
  // two tells whether a write is needed.
  std::string fixed = withRecovery(*text);
  if (fixed == *text) {
    // The file is right; what differs comes from elsewhere (a drop-in or an
    // unit file not yet loaded): loading it again is all that can be done.
    if (auto r = systemctl({"daemon-reload"}); !r.ok()) return r.error();
    return {};
  }
  if (Error e = writeFileAtomic(path, fixed, 0644); !e.ok()) return e;
  if (auto r = systemctl({"daemon-reload"}); !r.ok()) return r.error();
  return {};
}

// Looks at two places: the settings systemd has loaded, which include drop-ins, and the unit file
// on disk. The answer is true only when the loaded Restart value restarts after failures and the
// file, if it can be read, would not be changed by withRecovery().
Result<bool> SystemdServices::recoveryIntact() {
  auto props = show({"LoadState", "Restart"});
  if (!props.ok()) return errNoService();
  if ((*props)["LoadState"] != "loaded") return errNoService();
  // Restarts after an exit with code 1 as well as after a crash.
  const std::string& restart = (*props)["Restart"];
  if (restart != "on-failure" && restart != "always") return false;
  // A changed unit file that is not loaded yet will count at the next start.
  auto text = readFile(unitPath());
  if (text.ok() && withRecovery(*text) != *text) return false;
  return true;
}

// The unit is of type notify, so systemctl waits here until the service reports that it is ready
// or the start fails.
Error SystemdServices::start() {
  if (auto r = systemctl({"start", "--", unitName()}); !r.ok())
    return Error::wrap("pokretanje servisa", r.error());
  return {};
}

Error SystemdServices::sendStop() {
  // With --no-block systemctl returns once the stop is queued. The service may still be running
  // then; query() shows when it has stopped.
  if (auto r = systemctl({"stop", "--no-block", "--", unitName()}); !r.ok()) return r.error();
  return {};
}

Result<ServiceQuery> SystemdServices::query() {
  auto props = show({"LoadState", "ActiveState", "SubState"});
  if (!props.ok()) return props.error();
  return queryFromShow(*props);
}

// Goes on after a failure so that as much as possible is removed, and returns the first error met.
// Calling it for a service that is already gone is meant to work: a missing unit file or drop-in
// folder is no error.
Error SystemdServices::remove() {
  Error first;
  auto keep = [&first](const Error& e) {
    if (first.ok() && !e.ok()) first = e;
  };
  const std::string path = unitPath();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // Must come before the file is deleted, because systemctl disable needs the unit file to find
    // the links made for the boot.
    if (auto r = systemctl({"disable", "--", unitName()}); !r.ok()) keep(r.error());
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    keep(Error::make(sprintf("%s: %s", path.c_str(), sysErrorText(errno).c_str())));
  // An administrator's additions to the unit go with it.
  fs::remove_all(path + ".d", ec);
  if (ec) keep(Error::make(sprintf("%s.d: %s", path.c_str(), ec.message().c_str())));
  // Only after this does systemd notice that the file and its drop-ins are gone.
  if (auto r = systemctl({"daemon-reload"}); !r.ok()) keep(r.error());
  // A failed unit is forgotten as well.
  systemctl({"reset-failed", "--", unitName()}).ignore();
  return first;
}

}  // namespace zevrin::install
