// The service's states as systemd reports them, and stopping a service that
// does not stop, on units made for the test.
#include <gtest/gtest.h>

#include <filesystem>

#include "box.h"
#include "core/files.h"
#include "install/linux/systemd_services.h"
#include "install/service_control.h"
#include "support/expect_ok.h"

namespace zevrin::install {
namespace {

using namespace std::chrono_literals;
using testing::systemctl;
using testing::waitFor;

// Writes the unit file by hand, bypassing SystemdServices::install, so a test can describe a
// service that misbehaves. The reload follows the write because systemd does not take up changes
// to unit files on its own.
void writeUnit(const std::string& name, const std::string& service) {
  ASSERT_OK(
      writeFileAtomic("/etc/systemd/system/" + name + ".service", "[Service]\n" + service, 0644));
  systemctl({"daemon-reload"});
}

class ServiceStates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::insideBox()) << "runs only as the command of tools/systemd-box";
  }
};

TEST_F(ServiceStates, RunningStuckInStoppingStoppedAndMissing) {
  // A service that does not hear the stop request.
  writeUnit("ZevrinStuck",
            "ExecStart=/bin/sh -c 'trap \"\" TERM; while :; do sleep 1; done'\n"
            "TimeoutStopSec=120\n");
  systemctl({"start", "ZevrinStuck.service"});
  SystemdServices stuck("ZevrinStuck");
  // Without a Type the unit counts as running once its process is launched, so the state can be
  // checked straight after start.
  EXPECT_EQ(serviceState(stuck), "radi");
  // The limit of 1 s is far below TimeoutStopSec=120, so stopService gives up while systemd is
  // still waiting for the shell, which ignores SIGTERM.
  Error e = stopService(stuck, 1s);
  EXPECT_EQ(e.text(), "servis se nije zaustavio na vrijeme");
  // The unit is still stopping here; the test expects a number for this state instead of a word.
  EXPECT_EQ(serviceState(stuck), "stanje 3");
  // SIGKILL cannot be trapped, so this ends the shell without sitting out the 120 s. The new state
  // is polled for, since systemd has yet to notice the exit.
  systemctl({"kill", "--signal=KILL", "ZevrinStuck.service"});
  EXPECT_TRUE(waitFor([&] { return serviceState(stuck) == "zaustavljen"; }));

  // One that never says it is ready.
  writeUnit("ZevrinSlow", "Type=notify\nExecStart=/bin/sleep 100\nTimeoutStartSec=100\n");
  // A Type=notify start completes only when the service reports readiness, which sleep never does.
  // Without --no-block this call would wait until the start timeout of 100 s.
  systemctl({"start", "--no-block", "ZevrinSlow.service"});
  SystemdServices slow("ZevrinSlow");
  EXPECT_TRUE(waitFor([&] { return serviceState(slow) == "pokreće se"; }));
  EXPECT_OK(stopService(slow, 10s));
  EXPECT_EQ(serviceState(slow), "zaustavljen");

  SystemdServices none("ZevrinNone");
  EXPECT_EQ(serviceState(none), "nije instaliran");
  const auto t0 = std::chrono::steady_clock::now();
  // Stopping a service that does not exist counts as success, and the time check shows that the 30
  // s limit was not used up.
  EXPECT_OK(stopService(none, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "nothing to wait for";
}

TEST_F(ServiceStates, RecoveryIsRepairedWhenSomeoneTurnedItOff) {
  SystemdServices svc("ZevrinRecover");
  ServiceSpec spec{"Zevrin test", "Opis.", "/bin/sleep", "1000"};
  ASSERT_OK(svc.install(spec));
  EXPECT_EQ(systemctl({"is-enabled", "ZevrinRecover.service"}), "enabled");
  auto intact = svc.recoveryIntact();
  ASSERT_OK(intact);
  EXPECT_TRUE(*intact);
  auto text = readFile(svc.unitPath());
  ASSERT_OK(text);
  std::string off = *text;
  // 18 is the length of "Restart=on-failure". If the unit lacked that text, find would give npos
  // and replace would throw, so the test cannot go on with an unchanged file.
  off.replace(off.find("Restart=on-failure"), 18, "Restart=no");
  ASSERT_OK(writeFileAtomic(svc.unitPath(), off, 0644));
  systemctl({"daemon-reload"});
  intact = svc.recoveryIntact();
  ASSERT_OK(intact);
  EXPECT_FALSE(*intact);
  ensureRecovery(svc);
  // This asks systemd for the value it has loaded, which the reload above had set to "no".
  // Repairing the file alone would not satisfy it.
  EXPECT_EQ(systemctl({"show", "-p", "Restart", "--value", "ZevrinRecover.service"}), "on-failure");
  ASSERT_OK(svc.remove());
  EXPECT_EQ(serviceState(svc), "nije instaliran");
  EXPECT_FALSE(std::filesystem::exists(svc.unitPath()));
  // With the unit gone the answer is the errNoService error, distinct from the false given for a
  // changed unit.
  EXPECT_TRUE(svc.recoveryIntact().error().is(errNoService()));
}

}  // namespace
}  // namespace zevrin::install
