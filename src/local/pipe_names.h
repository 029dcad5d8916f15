// Where the local sockets live and what they are called. Each stands for a
// named pipe of the Windows build and keeps its name, as a socket file in
// the run directory.
#pragma once

#include <string>

namespace zevrin::local {

inline constexpr const char* kStatusPipe = "ZevrinAgentStatus";
inline constexpr const char* kQuickStatusPipe = "ZevrinAgentQSStatus";
inline constexpr const char* kServicePipe = "ZevrinAgentService";
inline constexpr const char* kQuickServicePipe = "ZevrinAgentQSService";
inline constexpr const char* kDefaultRunDir = "/run/zevrin-agent";
// The run directory's mode when the server creates it.
inline constexpr unsigned kRunDirMode = 0755;

// $ZEVRIN_RUN_DIR, or /run/zevrin-agent when it is unset or empty.
std::string runDir();
// The sockets of this installation, or of a one-time instance with quick.
std::string statusPipePath(bool quick);
std::string servicePipePath(bool quick);

}  // namespace zevrin::local
