// What the tests inside the throwaway systemd share: commands, logind's
// sessions on seat0, and bounded waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "core/process.h"

namespace zevrin::install::testing {

using local::testing::Child;

// The test runs as the box's command (systemd is PID 1).
bool insideBox();
// Runs argv (a path first) and returns its outcome; fails the test when it
// cannot start.
ProcessOutcome run(const std::vector<std::string>& argv,
                   std::chrono::seconds limit = std::chrono::seconds(60),
                   const std::vector<std::string>& env = {});
// systemctl's answer, trimmed.
std::string systemctl(const std::vector<std::string>& args);
// Starts dbus, logind and polkit, and makes the user "tester".
void bootServices();
// A program of the build tree (bin/NAME).
std::string builtProgram(const std::string& name);

// Waits until pred holds, at most limit, looking every 50 ms (a
// systemctl each time, as a rule).
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

// The active session of seat0 ("" when none).
std::string activeSession();
// A login session of user on seat0 (it becomes the active one) with the
// display :5, until destroyed.
class SeatSession {
 public:
  explicit SeatSession(const std::string& user);
  ~SeatSession();
  const std::string& id() const { return id_; }
  // Ends the session and waits until logind has let it go.
  void close();

 private:
  std::unique_ptr<Child> su_;
  std::string id_;
};

}  // namespace zevrin::install::testing
