// The zevrin-signal program itself: flags, the listening line, the
// console page from its default folder, orderly end on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/files.h"
#include "signal/harness.h"
#include "support/expect_ok.h"

namespace zevrin::signal::testing {
namespace {

using ::testing::HasSubstr;

std::string program() {
  if (const char* p = std::getenv("ZEVRIN_SIGNAL_BIN")) return p;
  const char* b = std::getenv("ZEVRIN_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/zevrin-signal";
}

// Runs the program with args; its standard output comes through out.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      std::string prog = program();
      argv.push_back(prog.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  std::string line() {
    char buf[512];
    if (!out || !fgets(buf, sizeof buf, out)) return "";
    return buf;
  }
  int wait() {
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }
};

TEST(Program, ServesUntilTerminated) {
  TempDir dir;
  Child c({"-listen", "127.0.0.1:0", "-state", dir.file("s/state.json"), "-enroll-keys", "a, b",
           "-ice", "[{\"urls\":[\"stun:10.77.0.1:3478\"]}]"});
  std::string line = c.line();
  ASSERT_THAT(line, HasSubstr("zevrin-signal: slušam na 127.0.0.1:"));
  uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));

  // The console page from the repository's web/console.
  HttpReply page = httpRequest(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("console.js"));

  WsClient a(port, "/ws/agent");
  proto::Msg m = msg("register");
  m.EnrollKey = "b";
  a.send(m);
  EXPECT_TRUE(a.recv().Managed);

  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_OK(readFile(dir.file("s/state.json")));
}

TEST(Program, FlagErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"-h"}, 0},
      {{"-nema-takve"}, 2},
      {{"-ice", "{nije json"}, 2},
      {{"-ice", "[{\"username\":\"x\"}]"}, 2},
      {{"-enrol-every", "3 sekunde"}, 2},
      {{"-enrol-burst=-1"}, 2},
      {{"-max-pending=0"}, 2},
      {{"-pending-timeout", "0s"}, 2},
      {{"-connect-fail-every", "1 min"}, 2},
      {{"-listen", "127.0.0.1"}, 1},
      {{"-listen", "nije-adresa:80"}, 1},
  };
  for (auto& c : cases) {
    Child ch(c.args);
    EXPECT_EQ(ch.wait(), c.code) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

}  // namespace
}  // namespace zevrin::signal::testing
