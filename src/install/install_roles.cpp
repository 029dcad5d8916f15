/*
 * Picks the role for a start without arguments, and runs a role's command with the system's
 * registry and services.
 */
#include "install/install_roles.h"

#include "install/commands.h"
#include "install/layout.h"
#include "registry/registry.h"
#include "release/default_start.h"

namespace zevrin::install {

std::string defaultRole() {
  auto start = release::chooseDefaultStart(
      release::ownSetup(), [](const std::string& dir) { return samePath(dir, installDir()); });
  switch (start) {
    case release::DefaultStart::Quick:
      return "quick";
    case release::DefaultStart::Install:
      return "install";
    case release::DefaultStart::Status:
      return "status";
    case release::DefaultStart::Portable:
      break;
  }
  return "";
}

Error runInstallRole(const std::string& role, const std::vector<std::string>& args, UserIo& io) {
  auto reg = registry::systemRegistry();
  auto services = systemServices(serviceName());
  CommandEnv env;
  // env only borrows these, so reg and services must live until the command returns.
  env.registry = reg.get();
  env.services = services.get();
  env.io = io;
  // Any role other than install and uninstall ends up as status.
  Error err;
  if (role == "install")
    err = cmdInstall(args, env);
  else if (role == "uninstall")
    err = cmdUninstall(args, env);
  else
    err = cmdStatus(env);
  // The command worked on a copy of io, so its choice is carried back even when it failed.
  io.guiMessages = env.io.guiMessages;
  return err;
}

}  // namespace zevrin::install
