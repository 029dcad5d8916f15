// The one-time instance on disk and as a service: its start puts the
// program copy and a fresh one-time password into the one-time folder and
// starts the temporary service for the launcher; its stop removes the
// service, the copy and the folder again. Both run in a one-time instance
// (install::quickInstance()), so the layout names the one-time folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "core/error.h"
#include "quick/temp_service.h"

namespace zevrin::quick {

// Stopping the service: polls this often, at most this many times.
inline constexpr std::chrono::milliseconds kStopPoll{200};
inline constexpr int kStopPolls = 100;
// Deleting the program copy: attempts this far apart, at most this many.
inline constexpr std::chrono::milliseconds kDeleteRetry{200};
inline constexpr int kDeleteAttempts = 25;

// The temporary service's arguments after the program: qsservice -owner PID.
std::vector<std::string> serviceArgs(pid_t owner);

// Cleans up what an earlier run left, copies program into the one-time
// folder, writes its identity file for server with a new one-time
// password, and registers and starts the service for owner. The password.
Result<std::string> quickStart(const std::string& program, const std::string& server, pid_t owner,
                               TempService& service);
// Stops and removes the service, then the program copy and the folder.
// Errors are logged, never returned.
void quickStop(TempService& service);
// The program copy, and the password in the identity file; the folder, the
// logs and the identity stay.
void removeQuickFiles();

}  // namespace zevrin::quick
