// The diagnostics package that the server asks for with "logs": a ZIP
// archive built in memory with "info.txt" (a short description of the
// process), "ovaj-proces.log" (the process's log ring) and, under the
// service, the tails of the log files of the installation.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"

namespace zevrin::logs {

using TimePoint = std::chrono::system_clock::time_point;

// What "info.txt" tells about the process.
struct ProcessInfo {
  std::string version;   // "0.6.6"
  std::string os;        // the reported platform: "linux"
  std::string arch;      // "amd64"
  bool service = false;  // the installed service's helper
  std::string hostname;  // empty when unknown
  std::string id;        // in its grouped display form
  std::string server;    // the address in use
  TimePoint processStart{};
  int sessions = 0;  // live sessions
  TimePoint now{};
};

// "Zevrin agent 0.6.6 (linux/amd64)\nNačin: ...\n...Vrijeme: ...\n".
std::string infoText(const ProcessInfo& p);

inline constexpr size_t kRingMax = 1 << 20;      // of the log ring, its end
inline constexpr size_t kFileTailMax = 4 << 20;  // of each log file, its end

struct PackageInput {
  ProcessInfo info;
  std::string ring;  // the log ring's content
  // The installation's logs folder; its files (names matching *.log*) are
  // packed only with info.service, in name order, each its last 4 MiB. A
  // file that cannot be read is left out.
  std::string logsDir;
};

// The ZIP archive's bytes; every entry Deflate-compressed with the time it
// was added as its modification time. An error when libzip fails.
Result<std::string> buildLogPackage(const PackageInput& in);

}  // namespace zevrin::logs
