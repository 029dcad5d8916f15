// A child process of the supervisor: started with its output appended to a
// log file, optionally as another user, in a process group of its own that
// ends with its parent; ended with its group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "service/console_seat.h"

namespace zevrin::service {

struct ChildSpec {
  std::string program;              // path of the program file
  std::vector<std::string> args;    // its arguments (after the program)
  std::string logPath;              // standard output and error, appended
  std::optional<SessionUser> user;  // run as this user; none: as this process
  std::vector<std::string> env;     // the whole environment, "NAME=value"
  std::string dir;                  // working folder
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual pid_t pid() const = 0;
  // The exit code once it has ended (128 + the signal that ended it), none
  // while it runs. Reaps it.
  virtual std::optional<int> poll() = 0;
  // Asks its group to end, kills what is left after limit, and reaps it.
  virtual void terminate(std::chrono::milliseconds limit) = 0;
};

// Starts spec. The log file is rotated first (as every log file of the
// installation); "NAME: cause" when it cannot be opened.
Result<std::unique_ptr<ChildProcess>> spawnChild(const ChildSpec& spec);

}  // namespace zevrin::service
