// A server of the local channels for the tests, standing in for the helper
// (status channel) or the service (service channel), as a process of its own.
//   local_test_server [-path P] [-service] [-quick] [-id ID] [-retry-ms N]
//                     [-console-uid N | -logind]
// Without -path it serves the name of this installation in $ZEVRIN_RUN_DIR.
// Prints "serving" once the name is taken. The agent's state changes by
// lines on standard input: "add NAME" (a session starts), "remove" (the
// oldest ends), "policy on|off" (passwords switched off), "online on|off".
// SIGTERM stops it in order.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/random.h"
#include "local/linux/logind_sessions.h"
#include "local/pipe_commands.h"
#include "local/pipe_names.h"
#include "local/sas_service.h"
#include "test_sessions.h"

using namespace zevrin;
using namespace zevrin::local;

namespace {

std::atomic<bool> terminated{false};

// The agent as the status channel sees it.
class FakeAgent : public StatusHandler {
 public:
  explicit FakeAgent(std::string id) : id_(std::move(id)) {}

  void noteStatusRequest() override {}
  agentStatus status() override {
    std::lock_guard<std::mutex> lk(mu_);
    agentStatus st;
    st.ID = id_;
    st.Server = "wss://podrska.example";
    st.Version = "0.6.6";
    st.Online = online_;
    st.Sessions.emplace(sessions_.begin(), sessions_.end());
    return st;
  }
  bool noPassword() override { return noPassword_; }
  std::pair<std::string, bool> openTempPassword(bool renew) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (noPassword_) {
      tempPw_.clear();
      return {"", false};
    }
    if (renew || tempPw_.empty()) tempPw_ = randomPassword(8);
    return {tempPw_, true};
  }
  void closeTempPassword() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!tempPw_.empty()) logf("test: password closed");
    tempPw_.clear();
  }
  int endSessions(const std::string& reason) override {
    std::lock_guard<std::mutex> lk(mu_);
    int n = static_cast<int>(sessions_.size());
    sessions_.clear();
    logf("test: ended %d (%s)", n, reason.c_str());
    return n;
  }

  void command(const std::string& line) {
    std::lock_guard<std::mutex> lk(mu_);
    if (line.rfind("add ", 0) == 0) {
      sessions_.push_back(sessionInfo{line.substr(4), std::chrono::system_clock::now()});
    } else if (line == "remove" && !sessions_.empty()) {
      sessions_.pop_front();
    } else if (line == "policy on" || line == "policy off") {
      noPassword_ = line == "policy on";
    } else if (line == "online on" || line == "online off") {
      online_ = line == "online on";
    }
    std::printf("done %s\n", line.c_str());
  }

 private:
  const std::string id_;
  std::atomic<bool> noPassword_{false};
  std::mutex mu_;
  bool online_ = true;
  std::deque<sessionInfo> sessions_;
  std::string tempPw_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string path, id = "111222333";
  bool service = false, quick = false, logind = false;
  long consoleUid = testing::TestLoginSessions::kNobodyAtConsole;
  long retryMs = 30000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "-path")
      path = next();
    else if (a == "-service")
      service = true;
    else if (a == "-quick")
      quick = true;
    else if (a == "-id")
      id = next();
    else if (a == "-retry-ms")
      retryMs = std::stol(next());
    else if (a == "-console-uid")
      consoleUid = std::stol(next());
    else if (a == "-logind")
      logind = true;
    else {
      std::fprintf(stderr, "local_test_server: unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { terminated = true; };
  ::sigaction(SIGTERM, &sa, nullptr);

  PipeServer::Options opt;
  opt.path = !path.empty() ? path : service ? servicePipePath(quick) : statusPipePath(quick);
  opt.access = service ? PipeAccess::RootOnly : PipeAccess::EveryLocalUser;
  opt.retryDelay = std::chrono::milliseconds(retryMs);
  if (logind)
    opt.sessions = std::make_shared<LogindSessions>();
  else
    opt.sessions = std::make_shared<testing::TestLoginSessions>(consoleUid);
  auto agent = std::make_shared<FakeAgent>(id);
  auto sas = std::make_shared<SasService>();  // the service's own handler
  PipeHandler handler;
  if (service)
    handler = [sas](const pipeRequest& r) { return serviceCommand(*sas, r); };
  else
    handler = [agent, quick](const pipeRequest& r) { return statusCommand(*agent, r, quick); };
  PipeServer server(opt, handler);
  server.start();

  bool announced = false;
  std::string pending;
  while (!terminated) {
    if (!announced && server.serving()) {
      std::printf("serving %s\n", opt.path.c_str());
      announced = true;
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      if (n == 0) break;  // standard input closed: the test has gone
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1))
      agent->command(pending.substr(0, lf));
  }
  server.stop();
  std::printf("stopped\n");
  return 0;
}
