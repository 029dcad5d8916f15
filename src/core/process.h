// Running a program to its end with its output captured: no shell, the
// arguments as given, standard input from /dev/null, standard output and
// standard error together in one buffer (or standard output alone).
#pragma once

#include <spawn.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace zevrin {

struct ProcessOutcome {
  // The exit code; -1 when the program ended by a signal.
  int exitCode = 0;
  // The signal that ended it, 0 when it exited.
  int signal = 0;
  // The program was killed because it ran past its time limit.
  bool timedOut = false;
  // Standard output and standard error as they came, at most kMaxOutput bytes.
  std::string output;
};

struct ProcessOptions {
  // Killed (SIGKILL) after this long; zero waits without limit.
  std::chrono::milliseconds timeout{0};
  // Appended to the environment of this process ("NAME=value").
  std::vector<std::string> extraEnv;
  // Standard error goes to /dev/null; the output is standard output alone.
  bool stdoutOnly = false;
};

inline constexpr size_t kMaxProcessOutput = 1 << 20;

// Runs argv[0] (a path; no search of PATH) with argv as its arguments. An
// error only when the program cannot be started at all ("<path>: <system
// error>"); a program that ran has its exit in the outcome.
Result<ProcessOutcome> runCaptured(const std::vector<std::string>& argv,
                                   const ProcessOptions& opt = {});

// Initialises attr for posix_spawn so that the child starts with no signal
// blocked and every signal at its default action, whatever this process has
// set up; the caller destroys it.
void initSpawnAttr(posix_spawnattr_t& attr);

}  // namespace zevrin
