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

namespace zevrin::reboot {
namespace {

const char* kScheduled = "/run/systemd/shutdown/scheduled";

// logind writes values with C escapes: bytes outside ASCII as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

class SystemdReboot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto comm = readFile("/proc/1/comm");
    ASSERT_TRUE(comm.ok() && *comm == "systemd\n")
        << "runs only as the command of tools/systemd-box (PID 1 here: "
        << (comm.ok() ? *comm : comm.error().text()) << ")";
    ProcessOptions o;
    o.timeout = std::chrono::seconds(60);
    auto r = runCaptured({"/bin/systemctl", "start", "dbus.service", "systemd-logind.service"}, o);
    ASSERT_OK(r);
    ASSERT_EQ(r->exitCode, 0) << r->output;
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
  EXPECT_NE(unescape(*held).find("WALL_MESSAGE=" + notice + "\n"), std::string::npos) << *held;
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
