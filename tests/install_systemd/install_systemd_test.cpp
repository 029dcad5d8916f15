// The installed agent for real: a package with a setup record installs the
// service, whose supervisor runs the helper in the active session of seat0;
// the helper registers with the reference server. Then the helper and the
// service are killed, sessions come and go, the service's settings are
// repaired, the agent is installed again and finally uninstalled. This test
// runs as the command of tools/systemd-box (systemd is PID 1 with logind).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "agent/identity.h"
#include "box.h"
#include "core/files.h"
#include "core/strings.h"
#include "local/pipe_client.h"
#include "local/pipe_names.h"
#include "local/sas_service.h"
#include "registry/linux/file_registry.h"
#include "support/expect_ok.h"

namespace zevrin::install {
namespace {

using namespace std::chrono_literals;
using testing::activeSession;
using testing::builtProgram;
using testing::Child;
using testing::run;
using testing::SeatSession;
using testing::systemctl;
using testing::waitFor;
namespace fs = std::filesystem;

const std::string kExe = "/opt/ZevrinAgent/zevrin-agent";
const std::string kLog = "/opt/ZevrinAgent/data/logs/service.log";
const std::string kServer = "ws://127.0.0.1:8099";
const std::string kUnit = "/etc/systemd/system/ZevrinAgent.service";

std::string serviceLog() {
  auto t = readFile(kLog);
  return t.ok() ? *t : "";
}
size_t countLog(const std::string& part) {
  std::string log = serviceLog();
  size_t n = 0;
  for (size_t p = 0; (p = log.find(part, p)) != std::string::npos; p += part.size()) ++n;
  return n;
}
// The pid of the last "Pokrenut pomoćni proces N u sesiji S" line.
pid_t lastHelper(std::string* session = nullptr) {
  static const std::regex line("Pokrenut pomoćni proces ([0-9]+) u sesiji ([^\\n]+)");
  std::string log = serviceLog();
  pid_t pid = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    pid = std::stoi((*it)[1]);
    if (session) *session = (*it)[2];
  }
  return pid;
}
std::string procFile(pid_t pid, const std::string& name) {
  auto t = readFile("/proc/" + std::to_string(pid) + "/" + name);
  return t.ok() ? *t : "";
}
bool ended(pid_t pid) {
  std::string stat = procFile(pid, "stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
// The paths below dir, one a line, for messages.
std::string treeOf(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    out += it->path().string() + "\n";
  return out;
}
agentConfig identity() {
  auto text = readFile("/opt/ZevrinAgent/data/agent.json");
  if (!text.ok()) return {};
  auto cfg = decodeConfig(*text);
  return cfg.ok() ? *cfg : agentConfig{};
}
// Processes that run the agent program, other than the reference server.
std::vector<std::string> agentProcesses() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = procFile(std::stoi(name), "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("zevrin-agent ") != std::string::npos) out.push_back(name + ": " + cmd);
  }
  return out;
}

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::insideBox()) << "runs only as the command of tools/systemd-box";
    testing::bootServices();
    xvfb_ = new Child("/usr/bin/Xvfb", {":5", "-nolisten", "tcp"});
    signal_ = new Child(builtProgram("zevrin-signal"),
                        {"-listen", "127.0.0.1:8099", "-state", "/tmp/signal-state.json",
                         "-enroll-keys", "TVRTKA-1", "-admin-token", "admin"});
    ASSERT_TRUE(signal_->waitLine("slušam na", 30s)) << signal_->output();
    ASSERT_TRUE(waitFor([] { return ::access("/tmp/.X11-unix/X5", F_OK) == 0; }))
        << xvfb_->output();
    // The package an administrator downloads: the program with its record.
    auto r = run({builtProgram("zevrin-package"), "setup", "-program", builtProgram("zevrin-agent"),
                  "-out", "/tmp/zevrin-agent-setup", "-server", kServer + "/", "-enroll-key",
                  "TVRTKA-1", "-password", "tajna-123"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ(::chmod("/tmp/zevrin-agent-setup", 0755), 0);
  }
  static void TearDownTestSuite() {
    delete signal_;
    delete xvfb_;
  }
  static Child* xvfb_;
  static Child* signal_;
};
Child* Installed::xvfb_ = nullptr;
Child* Installed::signal_ = nullptr;

TEST_F(Installed, FromThePackageThroughRestartsAndSessionsToNothingLeft) {
  auto s1 = std::make_unique<SeatSession>("tester");
  ASSERT_FALSE(s1->id().empty());

  // Started without arguments on a terminal and without a display, the
  // package asks on the terminal; "ne" leaves the computer as it was.
  auto no = run(
      {"/bin/sh", "-c", "printf 'ne\\n' | /usr/bin/script -qec /tmp/zevrin-agent-setup /dev/null"},
      60s);
  EXPECT_EQ(no.exitCode, 0) << no.output;
  EXPECT_NE(no.output.find("Instalirati Zevrin agent 0.6.6?\r\n\r\nServer: " + kServer),
            std::string::npos)
      << no.output;
  EXPECT_NE(no.output.find("(da/ne) "), std::string::npos) << no.output;
  EXPECT_FALSE(fs::exists(kExe));
  EXPECT_FALSE(fs::exists(kUnit));

  // Where nobody can answer (no terminal, no display), a start of the
  // package without arguments installs nothing and says why.
  auto unasked = run({"/tmp/zevrin-agent-setup"}, 60s);
  EXPECT_EQ(unasked.exitCode, 1) << unasked.output;
  EXPECT_NE(unasked.output.find("Greška: instalacija nije potvrđena: nema prozora ni terminala za "
                                "pitanje (bez pitanja: -silent)"),
            std::string::npos)
      << unasked.output;
  EXPECT_FALSE(fs::exists(kExe));
  EXPECT_FALSE(fs::exists(kUnit));

  // "da" on the terminal installs it.
  auto inst = run(
      {"/bin/sh", "-c", "printf 'da\\n' | /usr/bin/script -qec /tmp/zevrin-agent-setup /dev/null"},
      90s);
  EXPECT_EQ(inst.exitCode, 0) << inst.output;
  EXPECT_NE(inst.output.find("(da/ne) "), std::string::npos) << inst.output;
  EXPECT_NE(inst.output.find("Zevrin agent 0.6.6 je instaliran i radi kao Windows servis.\r\n\r\n"),
            std::string::npos)
      << inst.output;
  const agentConfig cfg = identity();
  ASSERT_FALSE(cfg.ID.empty()) << "the helper registered within the wait\n"
                               << inst.output << serviceLog();
  EXPECT_NE(inst.output.find("ID računala: " + formatID(cfg.ID) + "\r\n"), std::string::npos);
  EXPECT_EQ(cfg.Server, kServer) << "normalised";
  EXPECT_EQ(cfg.EnrollKey, "TVRTKA-1");
  EXPECT_EQ(cfg.Password, "tajna-123");
  EXPECT_FALSE(cfg.Secret.empty());

  EXPECT_EQ(systemctl({"is-enabled", "ZevrinAgent.service"}), "enabled");
  EXPECT_EQ(systemctl({"is-active", "ZevrinAgent.service"}), "active");
  EXPECT_EQ(modeOf("/opt/ZevrinAgent"), 0755u);
  EXPECT_EQ(modeOf(kExe), 0755u);
  EXPECT_EQ(modeOf("/opt/ZevrinAgent/data"), 0700u);
  EXPECT_EQ(modeOf("/opt/ZevrinAgent/data/logs"), 0700u);
  EXPECT_EQ(modeOf("/opt/ZevrinAgent/data/agent.json"), 0600u);
  // The installed program is the released one, without the record.
  EXPECT_EQ(fs::file_size(kExe), fs::file_size(builtProgram("zevrin-agent")));

  registry::FileRegistry reg(registry::registryDir());
  auto entry = reg.values(registry::kUninstallKey);
  ASSERT_OK(entry);
  EXPECT_EQ(registry::textValue(*entry, "UninstallString"), "\"" + kExe + "\" uninstall");
  auto key = reg.values(registry::kProductKey);
  ASSERT_OK(key);
  EXPECT_EQ(registry::textValue(*key, "DeviceID"), cfg.ID);
  EXPECT_EQ(registry::textValue(*key, "Server"), kServer);
  // The service allowed services to send Ctrl+Alt+Del, and remembered that
  // it did; the service socket answers that this desktop has no such thing.
  EXPECT_EQ(reg.number(local::kSasPolicyKey, local::kSasPolicyValue).value(), 1u);
  EXPECT_EQ(reg.number(registry::kProductKey, local::kSasPolicySetValue).value(), 1u);
  EXPECT_EQ(countLog("Omogućen Ctrl+Alt+Del na daljinu (SoftwareSASGeneration=1)"), 1u)
      << serviceLog();
  {
    auto [resp, err] = local::queryPipeAt(local::servicePipePath(false), "sas");
    EXPECT_EQ(err.text(), "sas.dll nije dostupan");
    EXPECT_EQ(resp.Error, "sas.dll nije dostupan");
  }

  // The helper: root, in the console's session with its display.
  std::string session;
  const pid_t helper = lastHelper(&session);
  ASSERT_GT(helper, 0) << serviceLog();
  EXPECT_EQ(session, s1->id());
  EXPECT_NE(procFile(helper, "status").find("\nUid:\t0\t0\t0\t0\n"), std::string::npos);
  EXPECT_NE(procFile(helper, "environ").find(std::string("DISPLAY=:5\0", 11)), std::string::npos);
  EXPECT_NE(procFile(helper, "cgroup").find("ZevrinAgent.service"), std::string::npos);
  // The tray, as the session's user.
  static const std::regex trayLine("Pokrenuta ikona u traci ([0-9]+) u sesiji");
  std::smatch m;
  std::string log;
  ASSERT_TRUE(waitFor([&] {
    log = serviceLog();
    return std::regex_search(log, m, trayLine);
  })) << log;
  const pid_t tray = std::stoi(m[1]);
  const std::string trayStatus = procFile(tray, "status");
  if (!trayStatus.empty()) {
    EXPECT_EQ(trayStatus.find("\nUid:\t0\t"), std::string::npos) << "not as root";
  }

  auto status = run({kExe, "status"});
  EXPECT_EQ(status.output, "Zevrin agent – udaljena podrška\n\nID računala: " + formatID(cfg.ID) +
                               "\nServis: radi\nServer: " + kServer + "\nVerzija: 0.6.6\n\n");

  // The helper killed: back after its back-off, in the same session.
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  EXPECT_TRUE(waitFor([&] { return lastHelper() != helper; })) << serviceLog();
  EXPECT_EQ(countLog("Pomoćni proces (sesija " + s1->id() + ") je završio, kod 137, nakon "), 1u)
      << serviceLog();

  // The service killed: systemd starts it again, and the helper of the old
  // one has gone with it.
  const pid_t oldHelper = lastHelper();
  const std::string main = systemctl({"show", "-p", "MainPID", "--value", "ZevrinAgent.service"});
  ASSERT_EQ(::kill(std::stoi(main), SIGKILL), 0);
  EXPECT_TRUE(waitFor(
      [&] {
        return systemctl({"show", "-p", "NRestarts", "--value", "ZevrinAgent.service"}) == "1" &&
               systemctl({"is-active", "ZevrinAgent.service"}) == "active";
      },
      60s))
      << serviceLog();
  EXPECT_TRUE(waitFor([&] { return ended(oldHelper); }));
  EXPECT_EQ(countLog("Servis ZevrinAgent 0.6.6 pokrenut"), 2u);
  EXPECT_EQ(countLog("Ctrl+Alt+Del na daljinu"), 1u) << "the policy was found set";
  EXPECT_TRUE(waitFor([&] { return lastHelper() != oldHelper; })) << serviceLog();

  // Another session takes the console: the helper moves there.
  {
    SeatSession s2("root");
    EXPECT_TRUE(waitFor([&] {
      std::string at;
      lastHelper(&at);
      return at == s2.id();
    })) << serviceLog();
    EXPECT_EQ(countLog("Aktivna sesija je sada " + s2.id() + " (bila " + s1->id() +
                       "): premještam pomoćni proces"),
              1u);
    const pid_t inS2 = lastHelper();
    s2.close();
    // Back to the first session if logind gives it the console again;
    // without a console session the helper stays where it is.
    const std::string now = activeSession();
    if (now == s1->id()) {
      EXPECT_TRUE(waitFor([&] {
        std::string at;
        lastHelper(&at);
        return at == s1->id();
      })) << serviceLog();
    } else {
      EXPECT_EQ(now, "");
      std::this_thread::sleep_for(4s);  // more than one check period
      EXPECT_EQ(lastHelper(), inS2);
      EXPECT_FALSE(ended(inS2));
    }
  }

  // Someone turned the restarts off: the next start puts them back.
  auto unit = readFile(kUnit);
  ASSERT_OK(unit);
  std::string off = *unit;
  off.replace(off.find("Restart=on-failure"), 18, "Restart=no");
  ASSERT_OK(writeFileAtomic(kUnit, off, 0644));
  systemctl({"daemon-reload"});
  systemctl({"restart", "ZevrinAgent.service"});
  EXPECT_EQ(countLog("Postavke ponovnog pokretanja servisa su bile izmijenjene – vraćene"), 1u)
      << serviceLog();
  EXPECT_EQ(systemctl({"show", "-p", "Restart", "--value", "ZevrinAgent.service"}), "on-failure");

  // Installed again from the installed program, silently, with the key
  // from the environment: nothing is copied, the identity stays.
  struct stat before {};
  ::stat(kExe.c_str(), &before);
  auto again = run({kExe, "install", "-server", kServer + "/ ", "-silent"}, 90s,
                   {"ZEVRIN_INSTALL_ENROLL=TVRTKA-1"});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(again.output.find("\n\n"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("ID računala: " + formatID(cfg.ID)), std::string::npos)
      << again.output;
  struct stat after {};
  ::stat(kExe.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the running program was not replaced";
  EXPECT_EQ(identity().Secret, cfg.Secret);
  EXPECT_EQ(identity().Password, "tajna-123") << "kept: no password was given";

  // Stopped: exit code 0, no restart, the children gone.
  const pid_t last = lastHelper();
  systemctl({"stop", "ZevrinAgent.service"});
  EXPECT_EQ(systemctl({"show", "-p", "ExecMainStatus", "--value", "ZevrinAgent.service"}), "0");
  EXPECT_EQ(systemctl({"is-active", "ZevrinAgent.service"}), "inactive");
  EXPECT_NE(serviceLog().rfind("Servis zaustavljen\n"), std::string::npos);
  EXPECT_TRUE(ended(last));
  EXPECT_NE(run({kExe, "status"}).output.find("\nServis: zaustavljen\n"), std::string::npos);

  // Uninstalled by the installed program itself: nothing stays.
  systemctl({"start", "ZevrinAgent.service"});
  auto un = run({kExe, "uninstall"});
  EXPECT_EQ(un.exitCode, 0) << un.output;
  EXPECT_NE(un.output.find("Zevrin agent je uklonjen s ovog računala.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists("/opt/ZevrinAgent/data"));
  EXPECT_TRUE(waitFor([] { return !fs::exists("/opt/ZevrinAgent"); }, 20s))
      << "the program's folder goes once the program has ended";
  EXPECT_FALSE(fs::exists(kUnit));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/multi-user.target.wants/ZevrinAgent.service"));
  EXPECT_EQ(reg.number(local::kSasPolicyKey, local::kSasPolicyValue).value(), std::nullopt)
      << "the agent's own policy value goes";
  EXPECT_FALSE(fs::exists("/var/lib/zevrin-agent")) << treeOf("/var/lib/zevrin-agent");
  EXPECT_FALSE(fs::exists("/run/zevrin-agent"));
  EXPECT_EQ(systemctl({"show", "-p", "LoadState", "--value", "ZevrinAgent.service"}), "not-found");
  EXPECT_TRUE(waitFor([] { return agentProcesses().empty(); })) << join(agentProcesses(), "\n");
  auto gone = run({builtProgram("zevrin-agent"), "status"});
  EXPECT_EQ(gone.output,
            "Zevrin agent – udaljena podrška\n\nID računala: još nije dodijeljen\n"
            "Servis: nije instaliran\n\n");
}

TEST_F(Installed, ElevationThroughPkexecOrTheError) {
  ASSERT_EQ(::access("/usr/bin/pkexec", X_OK), 0) << "tools/setup.sh installs pkexec";
  ASSERT_OK(
      writeFileAtomic("/tmp/zevrin-agent-user", *readFile(builtProgram("zevrin-agent")), 0755));
  auto asTester = [](const std::string& cmd) {
    return run({"/usr/sbin/runuser", "-u", "tester", "--", "/bin/sh", "-c", cmd}, 90s);
  };
  // Asked for by the elevated copy only: refused without the rights.
  auto r = asTester("/tmp/zevrin-agent-user install -server " + kServer + " -elevated");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Greška: instalacija treba administratorska prava\n");
  r = asTester("/tmp/zevrin-agent-user uninstall -elevated");
  EXPECT_EQ(r.output, "Greška: uklanjanje treba administratorska prava\n");

  // Rights not given by polkit: the relaunch fails.
  r = asTester("/tmp/zevrin-agent-user install -server " + kServer + " -silent");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("Greška: pokretanje s administratorskim pravima nije uspjelo: "),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(kExe));

  // Given: the elevated copy installs, and its exit code is the command's.
  SeatSession console("tester");  // the helper registers at once
  ASSERT_OK(writeFileAtomic("/etc/polkit-1/rules.d/10-zevrin-test.rules",
                            "polkit.addRule(function(action, subject) {\n"
                            "  if (action.id == \"org.freedesktop.policykit.exec\" &&\n"
                            "      subject.user == \"tester\") return polkit.Result.YES;\n"
                            "});\n",
                            0644));
  systemctl({"restart", "polkit.service"});
  // A package started without arguments by a user asks before it asks for
  // the rights, once: "ne" leaves everything as it was, "da" installs
  // through the elevated copy, which does not ask again.
  const std::string package = "/usr/bin/script -qec /tmp/zevrin-agent-setup /dev/null";
  r = asTester("printf 'ne\\n' | " + package);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Instalirati Zevrin agent 0.6.6?"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(kExe));
  r = asTester("printf 'da\\n' | " + package);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  size_t asked = 0;
  for (size_t p = 0; (p = r.output.find("(da/ne) ", p)) != std::string::npos; p += 8) ++asked;
  EXPECT_EQ(asked, 1u) << r.output;
  EXPECT_NE(r.output.find("je instaliran i radi kao Windows servis."), std::string::npos)
      << r.output;
  EXPECT_EQ(systemctl({"is-active", "ZevrinAgent.service"}), "active");

  // Installing again from the command line, as the user.
  r = asTester("/tmp/zevrin-agent-user install -server " + kServer + " -silent");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("je instaliran i radi kao Windows servis."), std::string::npos)
      << r.output;
  EXPECT_EQ(systemctl({"is-active", "ZevrinAgent.service"}), "active");
  r = asTester("/tmp/zevrin-agent-user uninstall -silent");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(fs::exists(kUnit));
  EXPECT_FALSE(fs::exists("/opt/ZevrinAgent"));
  ::unlink("/etc/polkit-1/rules.d/10-zevrin-test.rules");
}

TEST_F(Installed, TheServiceRoleRunsOnlyUnderTheServiceManager) {
  auto r = run({"/usr/bin/env", "-u", "INVOCATION_ID", builtProgram("zevrin-agent"), "service"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output,
            "Greška: ovo pokreće Windows (servis ZevrinAgent); za instalaciju: zevrin-agent "
            "install\n");
}

}  // namespace
}  // namespace zevrin::install
