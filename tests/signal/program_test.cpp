// The zevrin-signal program itself: flags, the listening line, the
// console page from its default folder, orderly end on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "core/files.h"
#include "signal/harness.h"
#include "support/child.h"
#include "support/expect_ok.h"

namespace zevrin::signal::testing {
namespace {

using ::testing::HasSubstr;

// Runs the built zevrin-signal binary as a child process and checks it from outside, by its
// output, its answers and its exit code. The binary's path comes from ZEVRIN_SIGNAL_BIN, or else
// from bin under ZEVRIN_BUILD_DIR or the current folder. One test takes a server from start to
// SIGTERM, the other expects it to exit by itself.
std::string program() {
  if (const char* p = std::getenv("ZEVRIN_SIGNAL_BIN")) return p;
  const char* b = std::getenv("ZEVRIN_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/zevrin-signal";
}

using testsupport::Child;
using namespace std::chrono_literals;

TEST(Program, ServesUntilTerminated) {
  TempDir dir;
  Child c(program(), {"-listen", "127.0.0.1:0", "-state", dir.file("s/state.json"), "-enroll-keys",
                      "a, b", "-ice", "[{\"urls\":[\"stun:10.77.0.1:3478\"]}]"});
  auto listening = c.waitLine("slušam na", 10s);
  ASSERT_TRUE(listening) << c.output();
  std::string line = *listening;
  ASSERT_THAT(line, HasSubstr("zevrin-signal: slušam na 127.0.0.1:"));
  uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));

  // The console page from the repository's web/console.
  HttpReply page = httpRequest(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("console.js"));

  WsClient a(port, "/ws/agent");
  proto::Msg m = msg("register");
  // The flag was "a, b", so this key matches only if the space after the comma is dropped.
  m.EnrollKey = "b";
  a.send(m);
  EXPECT_TRUE(a.recv().Managed);

  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(10s), 0) << c.output();
  EXPECT_OK(readFile(dir.file("s/state.json")));
}

TEST(Program, FlagErrors) {
  struct Case {
    std::vector<std::string> args;
    // 2 is for a refused flag, 1 for a listen address that cannot be used.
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
    Child ch(program(), c.args);
    EXPECT_EQ(ch.wait(10s), c.code) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

}  // namespace
}  // namespace zevrin::signal::testing
