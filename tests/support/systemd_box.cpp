/*
 * Probes and prepares the systemd environment for tests, and turns logind's C-escaped text back
 * into raw bytes.
 */
#include "support/systemd_box.h"

#include <chrono>

#include "core/files.h"
#include "core/process.h"

namespace zevrin::testsupport {

::testing::AssertionResult insideSystemdBox() {
  auto comm = readFile("/proc/1/comm");
  // The kernel ends comm with a line feed, so the comparison includes it.
  if (comm.ok() && *comm == "systemd\n") return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "runs only as the command of tools/systemd-box (PID 1 here: "
         << (comm.ok() ? *comm : comm.error().text()) << ")";
}

::testing::AssertionResult startLogind() {
  ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  auto r = runCaptured({"/bin/systemctl", "start", "dbus.service", "systemd-logind.service"}, o);
  if (!r.ok()) return ::testing::AssertionFailure() << "systemctl: " << r.error().text();
  // systemctl can run and still report failure, so its exit code is checked apart from r.ok().
  if (r->exitCode != 0)
    return ::testing::AssertionFailure() << "systemctl start dbus logind: " << r->output;
  return ::testing::AssertionSuccess();
}

std::string unescapeLogind(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // The first digit stops at 3 because \377 is 255, the largest byte; \303 gives 3*64 + 0*8 + 3
    // = 195.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace zevrin::testsupport
