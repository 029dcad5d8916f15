// What the channel tests share: a folder that every user may enter, the
// client program run as root or as nobody, and an agent to serve.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "local/pipe_commands.h"
#include "support/temp_dir.h"

namespace zevrin::local::testing {

// The mode bits and type of path; 0 when it does not exist.
mode_t modeOf(const std::string& path);
// Entries of /proc/self/fd.
size_t openDescriptors();

// What one run of the client program's "query" reported.
struct ClientAnswer {
  std::string answer;  // the response as JSON
  std::string error;   // "none" for success
  bool noServer = false;
  bool timeout = false;
  std::string output;
};
ClientAnswer runQuery(const std::string& path, const std::string& cmd,
                      std::optional<std::pair<uid_t, gid_t>> user = std::nullopt);

// A small agent for the status channel; safe to call from the server's tasks.
class ServedAgent : public StatusHandler {
 public:
  void noteStatusRequest() override;
  agentStatus status() override;
  bool noPassword() override { return false; }
  std::pair<std::string, bool> openTempPassword(bool renew) override;
  void closeTempPassword() override;
  int endSessions(const std::string& reason) override;
  void addSession(const std::string& technician);
  int requests();

 private:
  std::mutex mu_;
  int requests_ = 0;
  std::deque<sessionInfo> sessions_;
  std::string pw_;
  int next_ = 0;
};

}  // namespace zevrin::local::testing
