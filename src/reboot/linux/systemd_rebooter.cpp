/*
 * Restarts the computer by running the shutdown program and translating its result into the
 * package's errors. SystemdRebooter first looks for the schedule file, then passes the arguments
 * to runShutdown, which hands the finished run to shutdownOutcome. Argument building and outcome
 * mapping are free functions without state, so they can be exercised without restarting anything.
 */
#include "reboot/linux/systemd_rebooter.h"

#include <unistd.h>

#include "core/strings.h"

namespace zevrin::reboot {
namespace {

// Bounds only how long the program itself may run; it has nothing to do with the delay of the
// restart.
constexpr std::chrono::seconds kShutdownTimeout{60};

// The last line of the output that says something.
std::string lastLine(const std::string& output) {
  std::string last;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    // Output without a final newline still counts: the end of the text closes the last line. For
    // "a\n b \n\n" the result is "b", as blank lines never replace an earlier one.
    if (nl == std::string::npos) nl = output.size();
    std::string l = trimSpace(std::string_view(output).substr(start, nl - start));
    if (!l.empty()) last = l;
    start = nl + 1;
  }
  return last;
}

class SystemdRebooter : public Rebooter {
 public:
  explicit SystemdRebooter(SystemdRebooterOptions o) : opt_(std::move(o)) {}

  Error rebootSystem(int64_t seconds, const std::string& notice) override {
    // The program would silently replace an existing schedule, so this check is what keeps an
    // earlier restart or shutdown in force.
    if (scheduled()) return errAlreadyScheduled();
    return runShutdown(opt_.shutdownPath, restartArguments(seconds, notice));
  }

  Error cancelReboot() override {
    if (!scheduled()) return errNothingScheduled();
    return runShutdown(opt_.shutdownPath, kCancelArguments);
  }

 private:
  bool scheduled() const {
    // Only the file's existence counts, not its content, so a scheduled power-off is found just
    // like a restart.
    return ::access((opt_.runDir + "/systemd/shutdown/scheduled").c_str(), F_OK) == 0;
  }
  SystemdRebooterOptions opt_;
};

}  // namespace

std::unique_ptr<Rebooter> newSystemdRebooter(SystemdRebooterOptions opt) {
  return std::make_unique<SystemdRebooter>(std::move(opt));
}

std::vector<std::string> restartArguments(int64_t seconds, const std::string& notice) {
  if (seconds <= 0) return {"-r", "now", notice};
  // Adding 59 before the division rounds up, so the user never gets less time than asked: 60 gives
  // 119 / 60 = "+1", 61 gives 120 / 60 = "+2".
  return {"-r", "+" + std::to_string((seconds + 59) / 60), notice};
}

Error shutdownOutcome(const ProcessOutcome& run) {
  if (run.timedOut) return Error::make("shutdown: nije završio na vrijeme");
  if (run.exitCode == 0 && run.signal == 0) return {};
  // Asked before the output is searched, so a killed run is reported by its signal whatever it had
  // printed.
  if (run.signal != 0) return Error::make(sprintf("shutdown: prekinut signalom %d", run.signal));
  const std::string& out = run.output;
  // systemctl's words for a refusal by polkit or the bus's policy.
  for (const char* refused : {"Access denied", "Interactive authentication required",
                              "Permission denied", "Operation not permitted"}) {
    // The texts are matched in English as they stand, so the mapping depends on the language of
    // the program's output; other wording ends in the general error below.
    if (contains(out, refused)) return errNoPermission();
  }
  // A shutdown under way: logind's "There's already a shutdown or sleep
  // operation in progress", or systemd refusing a restart job while the
  // system stops ("... is destructive").
  for (const char* busy : {"already a shutdown or sleep operation in progress",
                           "Operation already in progress", "is destructive"}) {
    if (contains(out, busy)) return errShuttingDown();
  }
  std::string msg = lastLine(out);
  if (msg.empty()) msg = "bez poruke";
  return Error::make(sprintf("shutdown: greška %d (%s)", run.exitCode, msg.c_str()));
}

Error runShutdown(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions po;
  po.timeout = kShutdownTimeout;
  auto run = runCaptured(argv, po);
  // A failure to run the program is passed on unchanged; only a run that took place is
  // interpreted.
  if (!run.ok()) return run.error();
  return shutdownOutcome(*run);
}

}  // namespace zevrin::reboot
