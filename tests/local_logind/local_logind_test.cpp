// The peer check with systemd-logind's sessions: this test runs as the
// command of tools/systemd-box, whose systemd is PID 1 with logind, and
// opens sessions with su, one of them on seat0 as the user at the screen.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "local/linux/logind_sessions.h"
#include "local/pipe_names.h"
#include "local_fixture.h"
#include "support/expect_ok.h"
#include "support/systemd_box.h"

namespace zevrin::local {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::testProgram;

const std::string kRefused =
    "lozinku može otvoriti samo korisnik prijavljen na zaslon ovog računala";

class LogindPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testsupport::insideSystemdBox());
    ASSERT_TRUE(testsupport::startLogind());
  }

  // The client program in a session of its own opened by su for user; on
  // seat0 (the screen) with onSeat. Returns its "error: " line.
  static std::string queryInSession(const std::string& user, bool onSeat, const std::string& cmd,
                                    std::string* answer = nullptr) {
    Child::Options o;
    if (onSeat) o.env = {"XDG_SEAT=seat0", "XDG_SESSION_TYPE=x11", "XDG_SESSION_CLASS=user"};
    std::string client =
        testProgram("local_test_client") + " query " + statusPipePath(false) + " " + cmd;
    Child su("/bin/su", {user, "-s", "/bin/sh", "-c", client}, o);
    EXPECT_EQ(su.wait(30s), 0) << su.output();
    std::string out = su.output();
    auto line = [&](const std::string& key) {
      size_t p = out.find(key + ": ");
      if (p == std::string::npos) return "(no " + key + " in: " + out + ")";
      p += key.size() + 2;
      return out.substr(p, out.find('\n', p) - p);
    };
    if (answer) *answer = line("answer");
    return line("error");
  }
};

TEST_F(LogindPeers, OnlyTheSessionOnSeat0GetsThePassword) {
  // The helper's server, in the default run directory (created here).
  Child helper(testProgram("local_test_server"), {"-logind"});
  ASSERT_TRUE(helper.waitLine("serving /run/zevrin-agent/ZevrinAgentStatus", 10s))
      << helper.output();
  EXPECT_EQ(testing::modeOf("/run/zevrin-agent"), S_IFDIR | 0755);

  LogindSessions logind;
  EXPECT_FALSE(logind.consoleSession()) << "nobody at the screen yet";
  EXPECT_FALSE(logind.sessionOf(PeerCred{::getpid(), 0, 0})) << "this test runs in no session";

  // Root, outside every session, and with nobody at the screen.
  EXPECT_EQ(testing::runQuery(statusPipePath(false), "pw").error, kRefused);

  // A session on seat0 is the console: its process gets the password.
  std::string answer;
  EXPECT_EQ(queryInSession("root", true, "pw", &answer), "none");
  EXPECT_NE(answer.find("\"password\":\""), std::string::npos) << answer;

  // While someone is at the screen (a session that lasts until its standard
  // input closes), other sessions are still refused, but get the state.
  Child::Options seat;
  seat.env = {"XDG_SEAT=seat0", "XDG_SESSION_TYPE=x11", "XDG_SESSION_CLASS=user"};
  Child screen("/bin/su", {"nobody", "-s", "/bin/sh", "-c", "echo opened; read line"}, seat);
  ASSERT_TRUE(screen.waitLine("opened", 30s)) << screen.output();
  std::optional<std::string> console;
  for (int i = 0; i < 500 && !(console = logind.consoleSession()); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(console) << "no active session on seat0";
  EXPECT_EQ(logind.sessionOf(PeerCred{screen.pid(), 0, 0}), console);

  EXPECT_EQ(queryInSession("nobody", false, "pw"), kRefused);
  EXPECT_EQ(queryInSession("root", false, "pw"), kRefused);
  EXPECT_EQ(queryInSession("root", false, "status", &answer), "none");
  EXPECT_NE(answer.find("\"id\":\"111222333\""), std::string::npos) << answer;
  EXPECT_EQ(testing::runQuery(statusPipePath(false), "pw").error, kRefused);
}

TEST_F(LogindPeers, TheServicesTrayOfTheConsoleUserCountsAsTheConsoleSession) {
  Child helper(testProgram("local_test_server"), {"-logind"});
  ASSERT_TRUE(helper.waitLine("serving /run/zevrin-agent/ZevrinAgentStatus", 10s))
      << helper.output();
  Child::Options seat;
  seat.env = {"XDG_SEAT=seat0", "XDG_SESSION_TYPE=x11", "XDG_SESSION_CLASS=user"};
  Child screen("/bin/su", {"nobody", "-s", "/bin/sh", "-c", "echo opened; read line"}, seat);
  ASSERT_TRUE(screen.waitLine("opened", 30s)) << screen.output();
  LogindSessions logind;
  for (int i = 0; i < 500 && !logind.consoleSession(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(logind.consoleSession());

  // The client as a process of a unit, outside every session, as the service
  // starts the tray (its process stays in the service's unit).
  auto inUnit = [](const std::string& unit, const std::string& user) {
    ProcessOptions o;
    o.timeout = 60s;
    auto r = runCaptured(
        {"/usr/bin/systemd-run", "--unit=" + unit, "--uid=" + user, "--pipe", "--wait", "--quiet",
         testProgram("local_test_client"), "query", statusPipePath(false), "pw"},
        o);
    std::string out = r.ok() ? r->output : r.error().text();
    size_t p = out.find("error: ");
    return p == std::string::npos ? "(no error line in: " + out + ")"
                                  : out.substr(p + 7, out.find('\n', p) - p - 7);
  };
  EXPECT_EQ(inUnit(kServiceUnit, "nobody"), "none");
  EXPECT_EQ(inUnit(kServiceUnit, "root"), kRefused) << "not the console's user";
  EXPECT_EQ(inUnit("ZevrinOther.service", "nobody"), kRefused) << "not started by the service";
}

}  // namespace
}  // namespace zevrin::local
