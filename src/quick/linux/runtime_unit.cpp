/*
 * Runs the one-time service as a systemd unit that is written at run time. The text is built from
 * the program and its arguments, stored under the runtime unit directory and announced to systemd
 * with a daemon-reload; starting, stopping, querying and removing are then left to the shared
 * systemd code. create must succeed before start, as systemd does not know the unit until then.
 */
#include "quick/linux/runtime_unit.h"

#include "core/files.h"
#include "core/process.h"
#include "core/strings.h"
#include "install/linux/unit_file.h"

namespace zevrin::quick {

std::string runtimeUnit(const std::string& program, const std::vector<std::string>& args,
                        const std::string& env) {
  // Each word is quoted on its own before joining, so an argument with a space stays one argument
  // on the ExecStart line.
  std::vector<std::string> words = {install::unitQuote(program)};
  for (const auto& a : args) words.push_back(install::unitQuote(a));
  std::string u;
  u += std::string("# ") + kQuickDescription + "\n";
  u += "[Unit]\n";
  u += std::string("Description=") + kQuickDisplayName + "\n";
  u += "\n[Service]\n";
  // With notify, systemd counts the unit as started only once the service reports that it is
  // ready.
  u += "Type=notify\n";
  u += "ExecStart=" + join(words, " ") + "\n";
  if (!env.empty()) u += "Environment=" + env + "\n";
  // The service ends its helper itself; what is left afterwards is killed.
  u += "KillMode=mixed\n";
  u += "Restart=no\n";
  return u;
}

// units_ is declared before paths_ and so is initialised first, from a copy; paths is moved from
// only afterwards. Swapping the two members would hand units_ an emptied value.
RuntimeUnit::RuntimeUnit(std::string name, install::SystemdPaths paths)
    : units_(std::move(name), paths), paths_(std::move(paths)) {}

Error RuntimeUnit::create(const std::string& program, const std::vector<std::string>& args) {
  const std::string path = units_.unitPath();
  const std::string text =
      runtimeUnit(program, args, install::layoutEnvironment(install::layoutVariables()));
  if (Error e = makeParentDirs(path); !e.ok()) return e;
  if (Error e = writeFileAtomic(path, text, 0644); !e.ok()) return e;
  ProcessOptions o;
  o.timeout = std::chrono::seconds(120);
  // systemd reads unit files only when told to, so the reload has to follow the write.
  auto r = runCaptured({paths_.systemctl, "daemon-reload"}, o);
  if (!r.ok()) return r.error();
  // r.ok() only tells that the command could be run; its own failure shows in the exit code.
  if (r->exitCode != 0) return Error::make("systemctl daemon-reload: " + trimSpace(r->output));
  return {};
}

Error RuntimeUnit::start() {
  return units_.start();
}

Result<bool> RuntimeUnit::sendStop() {
  auto q = units_.query();
  if (!q.ok()) return q.error();
  // False means there was nothing to stop, which is not an error; true means that a stop was
  // requested.
  if (!q->installed || q->state == install::RunState::Stopped) return false;
  if (Error e = units_.sendStop(); !e.ok()) return e;
  return true;
}

Result<bool> RuntimeUnit::active() {
  auto q = units_.query();
  if (!q.ok()) return q.error();
  // Any state but Stopped counts as active, so a unit in between states is still reported as
  // running.
  return q->installed && q->state != install::RunState::Stopped;
}

Error RuntimeUnit::remove() {
  return units_.remove();
}

std::unique_ptr<TempService> systemTempService(const std::string& name) {
  return std::make_unique<RuntimeUnit>(name);
}

}  // namespace zevrin::quick
