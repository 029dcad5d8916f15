// The commands install, uninstall and status, as the roles of the same
// names and a start of a package without arguments run them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "install/service_control.h"
#include "install/user_io.h"
#include "registry/registry.h"

namespace zevrin::install {

// What the commands work with and how they talk to the user.
struct CommandEnv {
  registry::Registry* registry = nullptr;
  ServiceControl* services = nullptr;
  // Results and questions for the user; the commands' flags may change
  // its guiMessages.
  UserIo io;
};

// Installs the program that runs this as the service (or replaces an
// installed one), from the flags or the package's setup record.
Error cmdInstall(const std::vector<std::string>& args, CommandEnv& env);
// Takes the installation off the computer; every step is tried.
Error cmdUninstall(const std::vector<std::string>& args, CommandEnv& env);
// Reports the installed agent's ID, the service's state, server and version.
Error cmdStatus(CommandEnv& env);

// The status text from the agent key's values and the service's state.
std::string statusText(const registry::Values& agentKey, const std::string& state);

}  // namespace zevrin::install
