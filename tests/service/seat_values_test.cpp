// Which values of a session's programs the helper (root) may take over.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files.h"
#include "probe.h"
#include "service/linux/logind_seat.h"
#include "support/expect_ok.h"

namespace zevrin::service {
namespace {

// The accepted values stay on this machine and belong to the given user: a DISPLAY without a host,
// an absolute path to an existing file of that user, and that user's own folder under /run/user or
// the bus inside it. A name outside this set, such as LD_PRELOAD, is refused whatever its value.
TEST(SessionValues, OnlyTheSessionsOwnDesktop) {
  testing::TempDir dir;
  ASSERT_OK(writeFileAtomic(dir.file("Xauthority"), "cookie"));
  const uid_t me = ::getuid();
  const std::string run = "/run/user/" + std::to_string(me);
  const struct {
    const char* name;
    std::string value;
    bool taken;
  } cases[] = {
      {"DISPLAY", ":0", true},
      {"DISPLAY", ":12.1", true},
      {"DISPLAY", "evil.example:0", false},
      {"DISPLAY", "localhost:10.0", false},
      {"DISPLAY", "", false},
      {"XAUTHORITY", dir.file("Xauthority"), true},
      {"XAUTHORITY", dir.file("missing"), false},
      {"XAUTHORITY", "Xauthority", false},
      {"XDG_RUNTIME_DIR", run, true},
      {"XDG_RUNTIME_DIR", "/tmp", false},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + run + "/bus", true},
      {"DBUS_SESSION_BUS_ADDRESS", "tcp:host=example,port=1", false},
      {"LD_PRELOAD", "/tmp/x.so", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acceptDisplayValue(c.name, c.value, me), c.taken) << c.name << "=" << c.value;
  // A file of another user (root's here) is not the session user's.
  EXPECT_FALSE(acceptDisplayValue("XAUTHORITY", dir.file("Xauthority"), me + 1));
  // The path is absolute, but root owns the file and not user 1000. A helper running as root could
  // read it, so being readable is not enough.
  EXPECT_FALSE(acceptDisplayValue("XAUTHORITY", "/etc/shadow", 1000));
}

}  // namespace
}  // namespace zevrin::service
