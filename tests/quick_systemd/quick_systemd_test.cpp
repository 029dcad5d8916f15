// One-time support for real: the user starts a one-time package in the
// console session, allows access in the consent window, and the launcher
// starts the temporary service, whose helper registers with the reference
// server; the status window then shows the ID and the one-time password.
// Closing the window, or killing the launcher, leaves nothing behind. A
// technician's "install" turns it into the permanent agent with the same ID.
// This test runs as the command of tools/systemd-box.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "agent/identity.h"
#include "box.h"
#include "core/files.h"
#include "core/strings.h"
#include "local/pipe_client.h"
#include "local/pipe_names.h"
#include "support/expect_ok.h"

namespace zevrin::install {
namespace {

using namespace std::chrono_literals;
using testing::builtProgram;
using testing::Child;
using testing::run;
using testing::systemctl;
using testing::waitFor;
namespace fs = std::filesystem;

const std::string kQuickDir = "/opt/ZevrinAgentQS";
const std::string kQuickUnit = "/run/systemd/system/ZevrinAgentQS.service";
const std::string kQuickExe = kQuickDir + "/zevrin-agent";
const std::string kServer = "ws://127.0.0.1:8099";
const std::string kTitle = "Servis Horvat – udaljena pomoć";
const std::string kPackage = "/tmp/pomoc-horvat";
// A login at the console; GTK does without the accessibility bus.
const std::vector<std::string> kSessionEnv = {"XDG_SEAT=seat0", "XDG_SESSION_TYPE=x11",
                                              "XDG_SESSION_CLASS=user", "DISPLAY=:5",
                                              "NO_AT_BRIDGE=1"};

std::string screenshotDir() {
  if (const char* d = std::getenv("ZEVRIN_SCREENSHOT_DIR"); d && *d) return d;
  return builtProgram("../screenshots");
}

std::string procFile(pid_t pid, const std::string& name) {
  auto t = readFile("/proc/" + std::to_string(pid) + "/" + name);
  return t.ok() ? *t : "";
}
// Processes of one-time support: the package and the program copy.
std::vector<std::string> agentProcesses() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = procFile(std::stoi(name), "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(kQuickDir + "/") != std::string::npos || cmd.find(kPackage) == 0)
      out.push_back(name + ": " + cmd);
  }
  return out;
}
std::string quickLogs() {
  std::string out;
  for (const char* f : {"service.log", "helper.log"}) {
    auto t = readFile(kQuickDir + "/data/logs/" + f);
    out += std::string("--- ") + f + "\n" + (t.ok() ? *t : "(none)\n");
  }
  return out;
}
agentConfig identityAt(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return {};
  auto cfg = decodeConfig(*text);
  return cfg.ok() ? *cfg : agentConfig{};
}
bool press(const std::string& key) {
  return run({builtProgram("zevrin-test-key"), kTitle, key}, 10s, {"DISPLAY=:5"}).exitCode == 0;
}
bool windowShown() {
  // A key that does nothing finds the window.
  return press("Shift_L");
}
void shoot(const std::string& name) {
  fs::create_directories(screenshotDir());
  auto r = run({builtProgram("zevrin-test-shot"), screenshotDir() + "/" + name, kTitle}, 10s,
               {"DISPLAY=:5"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}
local::pipeResponse quickStatus() {
  return local::queryPipeAt(local::statusPipePath(true), "status").first;
}
// The launcher's PID as the temporary unit names it.
pid_t ownerInUnit() {
  static const std::regex owner("\"-owner\" \"([0-9]+)\"");
  auto text = readFile(kQuickUnit);
  std::smatch m;
  if (!text.ok() || !std::regex_search(*text, m, owner)) return 0;
  return std::stoi(m[1]);
}

class Quick : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::insideBox()) << "runs only as the command of tools/systemd-box";
    testing::bootServices();
    xvfb_ = new Child("/usr/bin/Xvfb", {":5", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    signal_ = new Child(builtProgram("zevrin-signal"),
                        {"-listen", "127.0.0.1:8099", "-state", "/tmp/signal-state.json",
                         "-enroll-keys", "TVRTKA-1", "-admin-token", "admin"});
    ASSERT_TRUE(signal_->waitLine("slušam na", 30s)) << signal_->output();
    ASSERT_TRUE(waitFor([] { return ::access("/tmp/.X11-unix/X5", F_OK) == 0; }))
        << xvfb_->output();
    auto r =
        run({builtProgram("zevrin-package"), "setup", "-program", builtProgram("zevrin-agent"),
             "-out", kPackage, "-server", kServer, "-mode", "quick", "-company", "Servis Horvat"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ(::chmod(kPackage.c_str(), 0755), 0);
  }
  static void TearDownTestSuite() {
    delete signal_;
    delete xvfb_;
  }

  // The package started by the user at the console (root's session on
  // seat0, which becomes the active one), up to a registered one-time
  // helper shown in the status window.
  std::unique_ptr<Child> startSupport(const std::string& consentShot, const std::string& statusShot,
                                      const std::string& user = "root") {
    Child::Options o;
    o.env = kSessionEnv;
    auto launcher =
        std::make_unique<Child>("/bin/su", std::vector<std::string>{user, "-c", kPackage}, o);
    EXPECT_TRUE(waitFor(windowShown)) << "the consent window\n" << launcher->output();
    EXPECT_FALSE(fs::exists(kQuickExe)) << "nothing happens before the consent";
    if (!consentShot.empty()) shoot(consentShot);
    EXPECT_TRUE(press("Return"));
    // The helper registers, and the window shows its ID and password.
    std::string id;
    EXPECT_TRUE(waitFor(
        [&] {
          auto st = quickStatus();
          id = st.ID;
          return st.Online && !id.empty();
        },
        60s))
        << launcher->output() << quickLogs();
    EXPECT_EQ(identityAt(kQuickDir + "/data/agent.json").ID, id);
    EXPECT_EQ(systemctl({"is-active", "ZevrinAgentQS.service"}), "active");
    EXPECT_EQ(systemctl({"is-enabled", "ZevrinAgentQS.service"}).rfind("enabled", 0),
              std::string::npos)
        << "a runtime unit, never enabled";
    EXPECT_GT(ownerInUnit(), 0) << "qsservice -owner PID";
    if (!statusShot.empty()) {
      std::this_thread::sleep_for(2s);  // the window's next refresh
      shoot(statusShot);
    }
    return launcher;
  }

  // Unit and copy are gone and the password with them; the folder keeps the
  // logs and the identity with ID and secret.
  void expectNothingLeft() {
    EXPECT_TRUE(waitFor([] { return !fs::exists(kQuickUnit) && !fs::exists(kQuickExe); }, 40s))
        << quickLogs();
    EXPECT_TRUE(waitFor([] {
      return !fs::exists(kQuickDir + "/data/agent.json") ||
             identityAt(kQuickDir + "/data/agent.json").Password.empty();
    }));
    EXPECT_TRUE(waitFor([] {
      return systemctl({"show", "-p", "LoadState", "--value", "ZevrinAgentQS.service"}) ==
             "not-found";
    }));
    EXPECT_TRUE(waitFor([] { return agentProcesses().empty(); }, 30s))
        << join(agentProcesses(), "\n");
  }

  static Child* xvfb_;
  static Child* signal_;
};
Child* Quick::xvfb_ = nullptr;
Child* Quick::signal_ = nullptr;

TEST_F(Quick, ClosingTheStatusWindowRemovesServiceAndCopy) {
  auto launcher = startSupport("quick-consent.png", "quick-status.png");
  const pid_t owner = ownerInUnit();
  // A second start: its consent, then the refusal in an error box.
  {
    Child::Options o;
    o.env = kSessionEnv;
    Child second("/bin/su", {"root", "-c", kPackage}, o);
    // Its consent: the topmost of two windows of that title.
    EXPECT_TRUE(waitFor([] {
      return run({builtProgram("zevrin-test-key"), kTitle, "Return", "2"}, 10s, {"DISPLAY=:5"})
                 .exitCode == 0;
    }));
    auto errorBox = [] {
      return run({builtProgram("zevrin-test-key"), "Zevrin agent", "Return"}, 10s, {"DISPLAY=:5"})
                 .exitCode == 0;
    };
    EXPECT_TRUE(waitFor(errorBox)) << second.output();
    EXPECT_EQ(second.wait(30s), 1) << second.output();
  }
  EXPECT_EQ(ownerInUnit(), owner) << "the first one-time support goes on";
  // (The second login took the console: the helper follows it there.)
  EXPECT_TRUE(waitFor([] { return quickStatus().Online; })) << quickLogs();
  ASSERT_TRUE(waitFor([] { return press("Escape"); })) << "the status window";
  EXPECT_EQ(launcher->wait(60s), 0) << launcher->output();
  expectNothingLeft();
}

// A user without administrator rights gets them through pkexec after the
// consent; the elevated copy keeps the display and shows the status window.
TEST_F(Quick, AUserGetsTheRightsThroughPkexecAfterTheConsent) {
  ASSERT_OK(writeFileAtomic("/etc/polkit-1/rules.d/10-zevrin-test.rules",
                            "polkit.addRule(function(action, subject) {\n"
                            "  if (action.id == \"org.freedesktop.policykit.exec\" &&\n"
                            "      subject.user == \"tester\") return polkit.Result.YES;\n"
                            "});\n",
                            0644));
  systemctl({"restart", "polkit.service"});
  auto launcher = startSupport("", "", "tester");
  const pid_t owner = ownerInUnit();
  ASSERT_GT(owner, 0);
  EXPECT_NE(procFile(owner, "status").find("\nUid:\t0\t0\t0\t0\n"), std::string::npos)
      << "the elevated copy";
  ASSERT_TRUE(waitFor([] { return press("Escape"); })) << "the status window";
  EXPECT_EQ(launcher->wait(60s), 0) << launcher->output();
  expectNothingLeft();
  ::unlink("/etc/polkit-1/rules.d/10-zevrin-test.rules");
}

TEST_F(Quick, KillingTheLauncherRemovesServiceCopyAndFolder) {
  auto launcher = startSupport("", "");
  const pid_t owner = ownerInUnit();
  ASSERT_GT(owner, 0);
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  expectNothingLeft();
  EXPECT_EQ(launcher->wait(30s), 137) << launcher->output();
}

// A one-time service whose launcher is already gone when it starts removes
// itself at once, with its copy.
TEST_F(Quick, AServiceWithoutItsLauncherRemovesItself) {
  ASSERT_OK(makeParentDirs(kQuickDir + "/data/logs/x"));
  ASSERT_OK(
      writeFileAtomic(kQuickDir + "/zevrin-agent", *readFile(builtProgram("zevrin-agent")), 0700));
  ASSERT_OK(writeFileAtomic(kQuickDir + "/data/agent.json", "{\"server\": \"" + kServer + "\"}"));
  ASSERT_OK(writeFileAtomic(kQuickUnit,
                            "[Service]\nType=notify\nExecStart=\"" + kQuickDir +
                                "/zevrin-agent\" \"qsservice\" \"-owner\" \"999999\"\n",
                            0644));
  systemctl({"daemon-reload"});
  run({"/usr/bin/systemctl", "start", "ZevrinAgentQS.service"});
  expectNothingLeft();
  const std::string journal = run({"/usr/bin/journalctl", "-u", "ZevrinAgentQS.service"}).output;
  EXPECT_EQ(journal.find("Failed"), std::string::npos) << journal;
}

TEST_F(Quick, TheTechniciansInstallGivesThePermanentAgentWithTheSameId) {
  auto launcher = startSupport("", "");
  const std::string id = quickStatus().ID;
  ASSERT_FALSE(id.empty());
  auto asked = run({"/usr/bin/curl", "-sS", "-X", "POST", "-H", "Authorization: Bearer admin",
                    "http://127.0.0.1:8099/api/install?id=" + id +
                        "&technician=Ivo&server=http://127.0.0.1:8099"});
  ASSERT_EQ(asked.exitCode, 0) << asked.output;
  EXPECT_NE(asked.output.find("\"requested\":true"), std::string::npos) << asked.output;

  // The window reports it, then closes itself and cleans up.
  EXPECT_TRUE(waitFor([] { return quickStatus().Installed; }, 120s)) << quickLogs();
  std::this_thread::sleep_for(2s);  // the window's next refresh
  shoot("quick-upgraded.png");
  auto logText = readFile(kQuickDir + "/data/logs/helper.log");
  const std::string helperLog = logText.ok() ? *logText : "";
  EXPECT_NE(helperLog.find("Ivo pokreće instalaciju stalnog agenta (server " + kServer + ")"),
            std::string::npos)
      << helperLog;
  EXPECT_NE(helperLog.find("Stalni agent je instaliran (ID " + formatID(id) +
                           ") – jednokratna pomoć se zatvara"),
            std::string::npos)
      << helperLog;
  EXPECT_EQ(launcher->wait(60s), 0) << "closed by itself\n" << launcher->output();
  expectNothingLeft();

  EXPECT_EQ(systemctl({"is-enabled", "ZevrinAgent.service"}), "enabled");
  EXPECT_EQ(systemctl({"is-active", "ZevrinAgent.service"}), "active");
  const agentConfig permanent = identityAt("/opt/ZevrinAgent/data/agent.json");
  EXPECT_EQ(permanent.ID, id);
  EXPECT_EQ(permanent.Server, kServer);
  EXPECT_EQ(permanent.EnrollKey, "TVRTKA-1");
  // It registers with that ID.
  EXPECT_TRUE(waitFor(
      [&] {
        auto st = local::queryPipeAt(local::statusPipePath(false), "status").first;
        return st.Online && st.ID == id;
      },
      60s));

  // A package of one-time support now only says where the computer is
  // reachable, and changes nothing.
  Child::Options o;
  o.env = kSessionEnv;
  Child again("/bin/su", {"root", "-c", kPackage}, o);
  EXPECT_TRUE(waitFor(windowShown, 60s)) << again.output();
  shoot("quick-installed.png");
  EXPECT_FALSE(fs::exists(kQuickExe));
  EXPECT_TRUE(waitFor([] { return press("Escape"); }));
  EXPECT_EQ(again.wait(30s), 0) << again.output();
  run({"/opt/ZevrinAgent/zevrin-agent", "uninstall", "-silent"}, 90s);
}

}  // namespace
}  // namespace zevrin::install
