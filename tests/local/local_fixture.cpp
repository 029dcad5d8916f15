/*
 * Supplies helpers that inspect file modes and open descriptors, run the client program, and stand
 * in for an agent. A query runs in a child process, whose labelled output lines are parsed back
 * into a ClientAnswer. The agent's methods defined here hold one mutex for their whole body, so
 * the session list, password and request count stay consistent when several tasks call them.
 */
#include "local_fixture.h"

#include <dirent.h>
#include <stdlib.h>

namespace zevrin::local::testing {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link reports its own type; any failure, not just a
  // missing path, gives 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

size_t openDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory stream's own
}

ClientAnswer runQuery(const std::string& path, const std::string& cmd,
                      std::optional<std::pair<uid_t, gid_t>> user) {
  Child::Options o;
  o.user = user;
  Child c(testProgram("local_test_client"), {"query", path, cmd}, o);
  ClientAnswer a;
  int code = c.wait(std::chrono::seconds(20));
  a.output = c.output();
  // On a non-zero exit nothing is parsed: answer stays empty and both flags stay false.
  if (code != 0) {
    a.error = "client exit " + std::to_string(code) + ": " + a.output;
    return a;
  }
  auto field = [&](const std::string& key) {
    size_t p = a.output.find(key + ": ");
    if (p == std::string::npos) return std::string();
    p += key.size() + 2;
    return a.output.substr(p, a.output.find('\n', p) - p);
  };
  a.answer = field("answer");
  a.error = field("error");
  a.noServer = field("no-server") == "yes";
  a.timeout = field("timeout") == "yes";
  return a;
}

void ServedAgent::noteStatusRequest() {
  std::lock_guard<std::mutex> lk(mu_);
  ++requests_;
}

agentStatus ServedAgent::status() {
  std::lock_guard<std::mutex> lk(mu_);
  agentStatus st;
  st.ID = "123456789";
  st.Server = "wss://podrska.example";
  st.Version = "0.6.6";
  st.Online = true;
  st.Sessions.emplace(sessions_.begin(), sessions_.end());
  return st;
}

std::pair<std::string, bool> ServedAgent::openTempPassword(bool renew) {
  std::lock_guard<std::mutex> lk(mu_);
  // Closing clears pw_ but not next_, so the next password differs from the last: lozinka1, then
  // lozinka2 after a renewal or a close.
  if (renew || pw_.empty()) pw_ = "lozinka" + std::to_string(++next_);
  return {pw_, true};
}

void ServedAgent::closeTempPassword() {
  std::lock_guard<std::mutex> lk(mu_);
  pw_.clear();
}

int ServedAgent::endSessions(const std::string&) {
  std::lock_guard<std::mutex> lk(mu_);
  int n = static_cast<int>(sessions_.size());
  sessions_.clear();
  return n;
}

void ServedAgent::addSession(const std::string& technician) {
  std::lock_guard<std::mutex> lk(mu_);
  sessions_.push_back(sessionInfo{technician, std::chrono::system_clock::now()});
}

int ServedAgent::requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

}  // namespace zevrin::local::testing
