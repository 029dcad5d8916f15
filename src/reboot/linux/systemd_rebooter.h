// Restarts through systemd's shutdown program: "shutdown -r +MIN notice"
// (the delay rounded up to whole minutes; "now" for 0), "shutdown -c" to
// cancel. The program replaces a scheduled shutdown without complaint and
// cancels nothing without complaint either, so the schedule that logind
// keeps in /run/systemd/shutdown/scheduled is looked at first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "reboot/reboot.h"

namespace zevrin::reboot {

struct SystemdRebooterOptions {
  std::string shutdownPath = "/sbin/shutdown";
  std::string runDir = "/run";  // where logind keeps systemd/shutdown/scheduled
};

std::unique_ptr<Rebooter> newSystemdRebooter(SystemdRebooterOptions opt = {});

// The arguments after the program's name: {"-r", "+2", notice} for 90 s,
// {"-r", "now", notice} for 0.
std::vector<std::string> restartArguments(int64_t seconds, const std::string& notice);
inline const std::vector<std::string> kCancelArguments = {"-c"};

// What a run of shutdown means: success, errNoPermission (polkit or the bus
// refused), errShuttingDown (the system already goes down), or "shutdown:
// greška %d (%s)" with the exit code and the program's last line of output.
Error shutdownOutcome(const ProcessOutcome& run);

// Runs the program with the arguments and maps its outcome; a program that
// cannot be started gives the system's error.
Error runShutdown(const std::string& path, const std::vector<std::string>& args);

}  // namespace zevrin::reboot
