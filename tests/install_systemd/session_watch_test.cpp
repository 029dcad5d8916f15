// logind's signals reach the watch when a session on seat0 appears and goes,
// and logind's console is what the seat reports.
#include <gtest/gtest.h>

#include <atomic>

#include "box.h"
#include "service/linux/logind_seat.h"
#include "service/session_watch.h"

namespace zevrin::service {
namespace {

using install::testing::SeatSession;
using install::testing::waitFor;

TEST(SessionWatch, HearsSessionsComeAndGo) {
  ASSERT_TRUE(install::testing::insideBox()) << "runs only as the command of tools/systemd-box";
  install::testing::bootServices();
  std::atomic<int> changes{0};
  auto watch = watchSessions([&changes] { ++changes; });
  LogindSeat seat;
  // The watch connects on its own thread; a session opened before that is
  // still seen by the seat.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before = changes.load();
  auto s = std::make_unique<SeatSession>("tester");
  EXPECT_TRUE(waitFor([&] { return changes.load() > before; })) << "no signal for a new session";
  EXPECT_EQ(seat.activeSession(), s->id());
  auto user = seat.userOf(s->id());
  ASSERT_TRUE(user.ok()) << user.error().text();
  EXPECT_EQ(user->name, "tester");
  const auto env = seat.displayEnv(s->id());
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:5"), env.end());
  const int opened = changes.load();
  s->close();
  EXPECT_TRUE(waitFor([&] { return changes.load() > opened; })) << "no signal for its end";
  watch.reset();
}

}  // namespace
}  // namespace zevrin::service
