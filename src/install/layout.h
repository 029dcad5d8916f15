// Where an installation lives: the program folder below the system's
// program-files folder, the private data folder with the identity file and
// the logs, and the name of the service. A one-time support instance has a
// folder and a service of its own.
#pragma once

#include <string>

namespace zevrin::install {

inline constexpr const char* kServiceName = "ZevrinAgent";
inline constexpr const char* kQuickServiceName = "ZevrinAgentQS";
inline constexpr const char* kProgramName = "zevrin-agent";
inline constexpr const char* kDefaultProgramFiles = "/opt";

// The process belongs to a one-time support instance. Set at most once, at
// the start of a role, before any task starts.
bool quickInstance();
void setQuickInstance();

// The service of this installation (of the one-time instance when set).
std::string serviceName();

// $ZEVRIN_PROGRAM_FILES when it is an absolute path, otherwise /opt.
std::string programFiles();
// programFiles()/ZevrinAgent, or programFiles()/ZevrinAgentQS in a one-time
// instance.
std::string installDir();
std::string quickDir();
// installDir()/zevrin-agent: the program the service runs.
std::string installedExe();
// installDir()/data: readable by root only.
std::string dataDir();
// dataDir()/agent.json: the identity file.
std::string installedConfig();
// dataDir()/logs: service.log, helper.log, tray.log.
std::string logsDir();

// Both made absolute, with symbolic links resolved as far as they exist,
// then compared exactly (file names here tell letter case apart).
bool samePath(const std::string& a, const std::string& b);

}  // namespace zevrin::install
