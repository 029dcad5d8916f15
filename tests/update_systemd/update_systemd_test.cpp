// The installed agent keeps itself current from signed releases that the
// reference server publishes: a newer release is installed, the service
// starts again on it and confirms it once its helper stays up; a release
// whose service fails at every start is rolled back at its fourth start and
// never installed again. Runs as the command of tools/systemd-box.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "box.h"
#include "core/files.h"
#include "core/strings.h"
#include "release/crypto.h"
#include "release/manifest.h"
#include "support/expect_ok.h"

namespace zevrin::install {
namespace {

using namespace std::chrono_literals;
using testing::builtProgram;
using testing::Child;
using testing::run;
using testing::SeatSession;
using testing::systemctl;
using testing::waitFor;
namespace fs = std::filesystem;

const std::string kExe = "/opt/ZevrinAgent/zevrin-agent";
const std::string kData = "/opt/ZevrinAgent/data";
const std::string kLog = kData + "/logs/service.log";
const std::string kReleases = "/tmp/releases";

std::string serviceLog() {
  auto t = readFile(kLog);
  return t.ok() ? *t : "";
}
// Where the current test's part of the service log begins.
size_t logStart = 0;
size_t countLog(const std::string& part) {
  std::string log = serviceLog().substr(std::min(logStart, serviceLog().size()));
  size_t n = 0;
  for (size_t p = 0; (p = log.find(part, p)) != std::string::npos; p += part.size()) ++n;
  return n;
}
std::string bytesOf(const std::string& path) {
  auto t = readFile(path);
  return t.ok() ? *t : "<none>";
}
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
bool active() {
  return systemctl({"is-active", "ZevrinAgent.service"}) == "active";
}
// The unit's state and its last journal lines, for failure messages.
std::string unitState() {
  return run({"/usr/bin/systemctl", "status", "--no-pager", "ZevrinAgent.service"}).output +
         run({"/usr/bin/journalctl", "--no-pager", "-n", "40", "-u", "ZevrinAgent.service"}).output;
}
std::string installedVersion() {
  return trimSpace(run({kExe, "version"}).output);
}

// Puts a release into dir (the server's folder unless named): the program
// file first, then its signed manifest.
void publish(const std::string& program, const std::string& version,
             const std::string& dir = kReleases) {
  const std::string file = "zevrin-agent-" + version;
  ASSERT_OK(writeFileAtomic(dir + "/" + file, bytesOf(program), 0644));
  auto r = run({builtProgram("zevrin-package"), "manifest", "-private", RELEASE_KEY, "-version",
                version, "-program", dir + "/" + file, "-out", dir + "/latest.json"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

// Installs release 1.0.0 (over whatever is installed) the way an administrator
// does it, without questions.
ProcessOutcome installRelease() {
  return run({PROGRAM_1_0_0, "install", "-server", "ws://127.0.0.1:8099", "-enroll-key", "TVRTKA-1",
              "-silent"},
             90s);
}

class Updates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::insideBox()) << "runs only as the command of tools/systemd-box";
    testing::bootServices();
    fs::create_directories(kReleases);
    xvfb_ = new Child("/usr/bin/Xvfb", {":5", "-nolisten", "tcp"});
    signal_ = new Child(builtProgram("zevrin-signal"),
                        {"-listen", "127.0.0.1:8099", "-state", "/tmp/signal-state.json",
                         "-enroll-keys", "TVRTKA-1", "-releases", kReleases});
    ASSERT_TRUE(signal_->waitLine("slušam na", 30s)) << signal_->output();
    ASSERT_TRUE(waitFor([] { return ::access("/tmp/.X11-unix/X5", F_OK) == 0; }))
        << xvfb_->output();
  }
  static void TearDownTestSuite() {
    delete signal_;
    delete xvfb_;
  }
  static Child* xvfb_;
  static Child* signal_;
};
Child* Updates::xvfb_ = nullptr;
Child* Updates::signal_ = nullptr;

// Releases that fail their checks: the service logs why, keeps running the
// installed program, byte for byte, and is never started again for them.
TEST_F(Updates, FaultyReleasesLeaveTheProgramRunningAndUnchanged) {
  SeatSession session("tester");
  ::unlink((kReleases + "/latest.json").c_str());
  ::unlink((kData + "/update-failed.json").c_str());
  auto inst = installRelease();
  ASSERT_EQ(inst.exitCode, 0) << inst.output;
  ASSERT_TRUE(waitFor(active, 30s));
  logStart = serviceLog().size();
  const std::string mainPid =
      systemctl({"show", "-p", "MainPID", "--value", "ZevrinAgent.service"});
  // A release spoilt where the service does not look, then put on the
  // server whole: program file first, manifest last.
  const std::string staging = "/tmp/staging";
  fs::create_directories(staging);
  auto spoilt = [&](const std::function<void(release::Manifest&, std::string&)>& spoil) {
    publish(PROGRAM_1_1_0, "1.1.0", staging);
    auto m = release::decodeManifest(bytesOf(staging + "/latest.json"));
    ASSERT_OK(m);
    std::string program = bytesOf(staging + "/" + m->File);
    spoil(*m, program);
    ASSERT_OK(writeFileAtomic(kReleases + "/" + m->File, program, 0644));
    ASSERT_OK(writeFileAtomic(kReleases + "/latest.json", release::encodeManifest(*m), 0644));
  };
  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* logged;  // the service log's line ("" for none)
  };
  const Case cases[] = {
      {"tampered manifest",
       [&] { spoilt([](release::Manifest& m, std::string&) { m.Version = "1.1.1"; }); },
       "Ažuriranje: potpis ažuriranja nije ispravan"},
      {"tampered program",
       [&] { spoilt([](release::Manifest&, std::string& p) { p[p.size() / 2] ^= 1; }); },
       "Ažuriranje: SHA-256 se ne slaže s potpisanim manifestom"},
      {"wrong size", [&] { spoilt([](release::Manifest&, std::string& p) { p += "x"; }); },
       "Ažuriranje: veličina "},
      {"older release", [&] { publish(PROGRAM_1_0_0, "0.9.0"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = *c.logged != '\0' ? countLog(c.logged) : 0;
    c.publish();
    if (*c.logged != '\0') {
      ASSERT_TRUE(waitFor([&] { return countLog(c.logged) > before; }, 30s)) << serviceLog();
    } else {
      std::this_thread::sleep_for(8s);  // a few checks (one every 2 to 3 s)
    }
    EXPECT_EQ(bytesOf(kExe), bytesOf(PROGRAM_1_0_0));
    EXPECT_FALSE(exists(kData + "/update-pending.json"));
    EXPECT_FALSE(exists(kData + "/update-failed.json"));
    EXPECT_TRUE(active());
    EXPECT_EQ(systemctl({"show", "-p", "MainPID", "--value", "ZevrinAgent.service"}), mainPid);
  }
  EXPECT_EQ(countLog("Instalirana verzija"), 0u) << serviceLog();
  ::unlink((kReleases + "/latest.json").c_str());
}

// The service killed at each step of an installation: systemd starts it
// again on a program that starts, and the update is done in the end.
TEST_F(Updates, KilledAtEachStepOfAnInstallation) {
  SeatSession session("tester");
  logStart = serviceLog().size();
  for (const char* step : {"pending", "new", "prev", "replaced", "old"}) {
    SCOPED_TRACE(std::string("killed at ") + step);
    ::unlink((kReleases + "/latest.json").c_str());
    auto inst = installRelease();
    ASSERT_EQ(inst.exitCode, 0) << inst.output;
    ASSERT_TRUE(waitFor(active, 30s));
    ASSERT_EQ(installedVersion(), "1.0.0");
    const size_t confirmed = countLog("Verzija 1.1.0 radi – ažuriranje potvrđeno");
    const std::string order = kData + "/test-kill-at";
    ASSERT_OK(writeFileAtomic(order, step));
    const size_t starts = countLog("Servis ZevrinAgent ");
    publish(PROGRAM_1_1_0, "1.1.0");
    ASSERT_TRUE(waitFor([&] { return !exists(order); }, 60s)) << serviceLog();
    // Started again (after systemd's stop time-out at worst, when something
    // the tray left behind still ran in the unit).
    ASSERT_TRUE(waitFor([&] { return countLog("Servis ZevrinAgent ") > starts; }, 150s))
        << serviceLog() << unitState();
    // Whichever program is in place starts, and the update is finished by
    // the next check (before the swap replaced the program) or confirmed.
    const std::string now = installedVersion();
    EXPECT_TRUE(now == "1.0.0" || now == "1.1.0") << now;
    ASSERT_TRUE(waitFor(
        [&] { return countLog("Verzija 1.1.0 radi – ažuriranje potvrđeno") == confirmed + 1; },
        90s))
        << serviceLog() << unitState();
    EXPECT_TRUE(active());
    EXPECT_EQ(bytesOf(kExe), bytesOf(PROGRAM_1_1_0));
    EXPECT_FALSE(exists(kExe + ".old"));
    EXPECT_FALSE(exists(kExe + ".new"));
    EXPECT_FALSE(exists(kExe + ".prev"));
  }
  ::unlink((kReleases + "/latest.json").c_str());
}

TEST_F(Updates, ANewerReleaseIsConfirmedAndABrokenOneRolledBackForGood) {
  SeatSession session("tester");
  ::unlink((kData + "/update-failed.json").c_str());
  ::unlink((kReleases + "/latest.json").c_str());
  logStart = serviceLog().size();
  auto inst = installRelease();
  ASSERT_EQ(inst.exitCode, 0) << inst.output;
  ASSERT_TRUE(waitFor(active, 30s));
  EXPECT_EQ(installedVersion(), "1.0.0");

  // A newer release: downloaded, checked, put in place, the service started
  // again on it, and confirmed once its helper has stayed up.
  publish(PROGRAM_1_1_0, "1.1.0");
  ASSERT_TRUE(
      waitFor([] { return countLog("Verzija 1.1.0 radi – ažuriranje potvrđeno") == 1; }, 120s))
      << serviceLog();
  EXPECT_EQ(bytesOf(kExe), bytesOf(PROGRAM_1_1_0));
  EXPECT_EQ(installedVersion(), "1.1.0");
  EXPECT_FALSE(exists(kData + "/update-pending.json"));
  EXPECT_FALSE(exists(kExe + ".old"));
  EXPECT_FALSE(exists(kExe + ".new"));
  EXPECT_FALSE(exists(kExe + ".prev"));
  for (const char* line :
       {"Dostupna je verzija 1.1.0 (trenutna 1.0.0), preuzimam",
        "Instalirana verzija 1.1.0, ponovno pokrećem servis", "Servis ZevrinAgent 1.1.0 pokrenut",
        "Nova verzija 1.1.0 (s 1.0.0), pokretanje 1"}) {
    EXPECT_EQ(countLog(line), 1u) << line << "\n" << serviceLog();
  }
  EXPECT_TRUE(active());

  // A release whose service fails at every start: three starts, rolled back
  // at the fourth, and the previous program runs again.
  publish(PROGRAM_1_2_0, "1.2.0");
  ASSERT_TRUE(waitFor(
      [] { return countLog("Verzija 1.2.0 se ne pokreće (3 pokušaja): vraćam 1.1.0") == 1; }, 150s))
      << serviceLog();
  ASSERT_TRUE(
      waitFor([] { return countLog("Servis ZevrinAgent 1.1.0 pokrenut") == 2 && active(); }, 60s))
      << serviceLog();
  EXPECT_EQ(bytesOf(kExe), bytesOf(PROGRAM_1_1_0));
  EXPECT_FALSE(exists(kExe + ".old"));
  EXPECT_FALSE(exists(kData + "/update-pending.json"));
  EXPECT_EQ(
      bytesOf(kData + "/update-failed.json"),
      "{\"version\":\"1.2.0\",\"sha256\":\"" + release::sha256Hex(bytesOf(PROGRAM_1_2_0)) + "\"}");
  for (int start = 1; start <= 3; ++start) {
    EXPECT_EQ(countLog("Nova verzija 1.2.0 (s 1.1.0), pokretanje " + std::to_string(start)), 1u)
        << serviceLog();
  }
  // Never again: several checks later (one every 2 to 3 s) it is still the
  // one download.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(countLog("Dostupna je verzija 1.2.0"), 1u) << serviceLog();
  EXPECT_EQ(bytesOf(kExe), bytesOf(PROGRAM_1_1_0));
  EXPECT_TRUE(active());
}

}  // namespace
}  // namespace zevrin::install
