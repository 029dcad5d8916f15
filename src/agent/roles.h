// Program entry: the role chosen by the first argument, portable mode with its
// flags, the helper role, and the start shared by every agent process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/options.h"
#include "core/error.h"
#include "service/service_main.h"

namespace zevrin {

class platform;

// What the program plugs into the roles: the platforms and the sessions.
struct ProgramHooks {
  // The platform of a process without -demo (the desktop it runs on).
  std::function<Result<std::shared_ptr<platform>>(const options&)> desktopPlatform;
  // The synthetic demo platform.
  std::function<std::shared_ptr<platform>()> demoPlatform;
  // Wires sessions into a new agent (offers, resolutions); called before the loop.
  std::function<void(Agent::Deps&)> sessionDeps;
  // Restores resolutions left changed by an earlier run.
  std::function<void(const std::shared_ptr<Agent>&)> restoreAfterCrash;
  std::string operatorDomains;
  // Notices to the desktop user.
  std::shared_ptr<Notifier> notifier;
  // What the service role runs at its start and beside its supervisor (the
  // update cycle).
  service::ServiceHooks service;
};

// The usage text with the version filled in.
std::string usageText();

// Runs the program with argv[1..]; returns the exit code.
int programMain(const std::vector<std::string>& args, const ProgramHooks& hooks);

// Portable mode: parses the flags and runs the agent; the exit code.
int runInteractive(const std::vector<std::string>& args, const ProgramHooks& hooks);
// The helper of an installation: the agent with the installation's identity
// file; the exit code, or an error for fatalBox.
Result<int> cmdHelper(const std::vector<std::string>& args, const ProgramHooks& hooks);
// Starts an agent and runs its connection loop until SIGTERM or SIGINT ends
// it in order (exit code 0) or a fatal refusal ends a portable agent (1).
int runAgent(options opt, const ProgramHooks& hooks);

// The reason in the "bye" of the sessions that an orderly stop ends.
inline constexpr const char* kStopReason = "agent je zaustavljen";

// Shows an error and ends the process with exit code 1.
[[noreturn]] void fatalBox(const Error& err);
// A result for the user (standard output here).
void report(const std::string& text);

// The user's configuration directory ("." when unknown).
std::string userConfigDir();

// The shared error of a role that restarted itself with administrator rights.
const Error& errRelaunched();

}  // namespace zevrin
