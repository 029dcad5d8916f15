// Restarts through the real shutdown program of a real systemd with logind:
// this test runs as the command of tools/systemd-box, whose systemd is PID 1
// in namespaces of its own, so a restart it schedules never reaches the host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/files.h"
#include "core/process.h"
#include "reboot/linux/systemd_rebooter.h"
#include "support/expect_ok.h"
#include "support/systemd_box.h"

namespace zevrin::reboot {
namespace {

const char* kScheduled = "/run/systemd/shutdown/scheduled";

using testsupport::unescapeLogind;

class SystemdReboot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testsupport::insideSystemdBox());
    ASSERT_TRUE(testsupport::startLogind());
  }
};

TEST_F(SystemdReboot, ScheduleRefuseSecondCancelAndNothingToCancel) {
  auto r = newSystemdRebooter();
  std::string notice = rebootMessage(300, "Ivo Ivić");
  ASSERT_OK(r->rebootSystem(300, notice));

  // logind holds the restart: mode, time and the notice as the wall message.
  auto held = readFile(kScheduled);
  ASSERT_OK(held);
  EXPECT_NE(held->find("MODE=reboot\n"), std::string::npos) << *held;
  EXPECT_NE(unescapeLogind(*held).find("WALL_MESSAGE=" + notice + "\n"), std::string::npos)
      << *held;
  size_t at = held->find("USEC=");
  ASSERT_NE(at, std::string::npos);
  int64_t usec = std::stoll(held->substr(at + 5));
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Five minutes ahead, as far as whole minutes and the time since allow.
  EXPECT_GT(usec - now, 240LL * 1000000);
  EXPECT_LE(usec - now, 300LL * 1000000);

  Error again = r->rebootSystem(120, rebootMessage(120, ""));
  EXPECT_TRUE(again.is(errAlreadyScheduled())) << again.text();
  EXPECT_EQ(*readFile(kScheduled), *held);  // the first one stands

  ASSERT_OK(r->cancelReboot());
  EXPECT_NE(::access(kScheduled, F_OK), 0);
  Error none = r->cancelReboot();
  EXPECT_TRUE(none.is(errNothingScheduled())) << none.text();
}

TEST_F(SystemdReboot, AnOrdinaryUserIsRefused) {
  // shutdown run as nobody: polkit (or the bus) says no.
  std::string wrapper = "/tmp/zevrin-shutdown-as-nobody";
  {
    std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                              "--clear-groups /sbin/shutdown \"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  SystemdRebooterOptions o;
  o.shutdownPath = wrapper;
  auto r = newSystemdRebooter(o);
  Error e = r->rebootSystem(60, rebootMessage(60, ""));
  EXPECT_TRUE(e.is(errNoPermission())) << e.text();
  EXPECT_NE(::access(kScheduled, F_OK), 0);
}

}  // namespace
}  // namespace zevrin::reboot
