// What the tests of the supervisor share: the probe program, its report
// lines, a temporary folder and bounded waits.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace zevrin::service::testing {

inline std::string probeProgram() {
  return ZEVRIN_PROBE;
}

using testsupport::TempDir;

using testsupport::waitFor;

// The fields of the last report line of the probe in log ("key=value"; the
// arguments as "args").
inline std::map<std::string, std::string> lastProbe(const std::string& log) {
  std::map<std::string, std::string> out;
  auto text = readFile(log);
  if (!text.ok()) return out;
  size_t at = text->rfind("probe args=[");
  if (at == std::string::npos) return out;
  std::string line = text->substr(at, text->find('\n', at) - at);
  size_t a = line.find('['), b = line.find(']');
  out["args"] = line.substr(a + 1, b - a - 1);
  std::istringstream in(line.substr(b + 1));
  for (std::string kv; in >> kv;) {
    size_t eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

inline bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// The process has ended (it may wait to be collected) or is gone.
inline bool ended(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return true;
  size_t close = stat->rfind(')');
  return close == std::string::npos || stat->substr(close + 2, 1) == "Z";
}

}  // namespace zevrin::service::testing
