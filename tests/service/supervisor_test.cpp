// The supervisor's checks with a console that the test sets, a clock that
// moves only when told, and real child processes (the probe).
#include "service/supervisor.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/files.h"
#include "probe.h"
#include "support/expect_ok.h"
#include "support/log_capture.h"

namespace zevrin::service {
namespace {

using namespace std::chrono_literals;
using testing::alive;
using testing::lastProbe;
using testing::TempDir;
using testing::waitFor;

// The console as a test sets it: the session's desktop is ":<session>", the
// user is the one running the test.
class TestSeat : public ConsoleSeat {
 public:
  // The lock matters because run() may ask for the session from another thread. Passing nullopt
  // stands for a console with no active session.
  void setActive(std::optional<std::string> s) {
    std::lock_guard<std::mutex> l(mu_);
    active_ = std::move(s);
  }
  void setLoggedOn(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    loggedOn_ = on;
  }
  std::optional<std::string> activeSession() override {
    std::lock_guard<std::mutex> l(mu_);
    return active_;
  }
  // Fails with errNoUser while nobody is logged on. Otherwise it gives the test's own uid and gid,
  // and only the home directory depends on the session: "7" gives "/home/of-7", by which a test
  // recognises the user's environment.
  Result<SessionUser> userOf(const std::string& session) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!loggedOn_) return errNoUser();
    passwd* pw = ::getpwuid(::getuid());
    SessionUser u;
    u.uid = ::getuid();
    u.gid = ::getgid();
    // getpwuid returns null when the uid has no passwd entry, as can happen in a container.
    u.name = pw ? pw->pw_name : "root";
    u.home = "/home/of-" + session;
    u.shell = "/bin/sh";
    return u;
  }
  std::vector<std::string> displayEnv(const std::string& session) override {
    return {"DISPLAY=:" + session, "XDG_RUNTIME_DIR=/run/user/" + session};
  }

 private:
  // Guards both fields below.
  std::mutex mu_;
  std::optional<std::string> active_;
  bool loggedOn_ = true;
};

// Each test makes its supervisor as a local in the test body, so it is destroyed before the clock,
// whose address deps() hands out, and before the log directory.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    seat = std::make_shared<TestSeat>();
    // Makes the logs directory itself, which mode() needs before any child has started.
    ASSERT_OK(makeParentDirs(dir.file("logs/x")));
  }

  // With quick set, the supervisor starts no tray and gives the helper the extra argument
  // "-quick".
  supervisor::Deps deps(bool quick = false) {
    supervisor::Deps d;
    d.seat = seat;
    d.clock = &clock;
    d.program = testing::probeProgram();
    d.config = dir.file("agent.json");
    d.logsDir = dir.file("logs");
    d.quick = quick;
    // No test uses session 99, so a probe that reports ":99" was not given its session's display.
    d.helperEnv = {"PATH=/usr/bin:/bin", "DISPLAY=:99", "KEEP=1"};
    return d;
  }

  // What the probe does in its next run as the child logging to name.
  void mode(const std::string& name, const std::string& what) {
    // The probe finds this file by adding ".mode" to the path its stdout leads to, so name must be
    // the log's own file name. The file stays, so it also applies to later restarts until it is
    // overwritten.
    ASSERT_OK(writeFileAtomic(dir.file("logs/" + name + ".mode"), what));
  }
  size_t count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& m : log.messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }
  // The pid in the last line that begins with prefix and ends with the session.
  pid_t lastPid(const std::string& prefix) {
    // Stays 0 when no line matches; a later match replaces an earlier one. stoi stops at the first
    // character that is no digit, so "123 u sesiji 7" gives 123. The prefix must therefore end
    // right before the pid.
    pid_t pid = 0;
    for (const auto& m : log.messages()) {
      if (m.rfind(prefix, 0) == 0) pid = std::stoi(m.substr(prefix.size()));
    }
    return pid;
  }
  // Checks (the clock standing still) until prefix has been logged n times.
  bool tickUntil(supervisor& s, const std::string& prefix, size_t n) {
    // A real process needs real time to end, so this polls. As the fake clock does not move
    // meanwhile, no delayed restart can fall due during the wait.
    return waitFor([&] {
      s.tick();
      return count(prefix) >= n;
    });
  }
  // The probe of log has reported (it runs the program).
  bool reported(const std::string& name, pid_t pid) {
    // Comparing the pid keeps a line left in the same log by an earlier child from counting as
    // this one's report.
    return waitFor(
        [&] { return lastProbe(dir.file("logs/" + name))["pid"] == std::to_string(pid); });
  }

  TempDir dir;
  FakeClock clock;
  std::shared_ptr<TestSeat> seat;
  testsupport::LogCapture log;
  const std::string helperStarted = "Pokrenut pomoćni proces ";
  const std::string trayStarted = "Pokrenuta ikona u traci ";
  const std::string helperEnded = "Pomoćni proces (sesija ";
};

TEST_F(Supervisor, StartsTheHelperAsItselfAndTheTrayAsTheUserWithTheSessionsDesktop) {
  seat->setActive("7");
  supervisor s(deps());
  s.tick();
  const pid_t helper = lastPid(helperStarted), tray = lastPid(trayStarted);
  ASSERT_GT(helper, 0) << log.text();
  ASSERT_GT(tray, 0) << log.text();
  EXPECT_EQ(count(helperStarted), 1u);
  EXPECT_NE(log.text().find(" u sesiji 7\n"), std::string::npos);

  // The start is logged by the supervisor, perhaps before the probe has printed anything, so its
  // line has to be waited for.
  ASSERT_TRUE(reported("helper.log", helper));
  auto h = lastProbe(dir.file("logs/helper.log"));
  EXPECT_EQ(h["args"], "helper -config " + dir.file("agent.json"));
  EXPECT_EQ(h["display"], ":7") << "the session's display replaces the service's";
  EXPECT_EQ(h["pgid"], std::to_string(helper)) << "a process group of its own";
  EXPECT_EQ(h["pdeath"], std::to_string(SIGKILL)) << "it ends with the service";
  EXPECT_EQ(h["cwd"], std::filesystem::path(testing::probeProgram()).parent_path().string());

  ASSERT_TRUE(reported("tray.log", tray));
  auto t = lastProbe(dir.file("logs/tray.log"));
  EXPECT_EQ(t["args"], "tray");
  EXPECT_EQ(t["uid"], std::to_string(::getuid()));
  EXPECT_EQ(t["home"], "/home/of-7") << "the user's environment, not the service's";
  EXPECT_EQ(t["display"], ":7");
  EXPECT_EQ(t["pgid"], std::to_string(tray));

  // Running children are left as they are.
  s.tick();
  EXPECT_EQ(count(helperStarted), 1u);
  EXPECT_EQ(count(trayStarted), 1u);
  s.shutdown();
  // Checked without waiting: shutdown() must return only once the children are gone.
  EXPECT_FALSE(alive(helper));
  EXPECT_FALSE(alive(tray));
}

TEST_F(Supervisor, WithoutConsoleSessionNothingStartsAndRunningChildrenStay) {
  supervisor s(deps());
  s.tick();
  EXPECT_EQ(count(helperStarted), 0u);
  EXPECT_EQ(count(trayStarted), 0u);
  seat->setActive("1");
  s.tick();
  const pid_t helper = lastPid(helperStarted);
  ASSERT_TRUE(alive(helper));
  // The console between two sessions.
  seat->setActive(std::nullopt);
  // An hour is longer than any restart delay, so a helper that had been ended or was due again
  // would show in the checks below.
  clock.advance(1h);
  s.tick();
  EXPECT_TRUE(alive(helper));
  EXPECT_EQ(count(helperStarted), 1u);
  EXPECT_EQ(count("Aktivna sesija"), 0u);
}

TEST_F(Supervisor, AnotherSessionGetsBothChildrenAtOnceWithoutBackOff) {
  seat->setActive("1");
  supervisor s(deps());
  s.tick();
  const pid_t helper = lastPid(helperStarted), tray = lastPid(trayStarted);
  seat->setActive("2");
  // One tick must both end the old children and start the new ones. The clock has not moved since
  // the first start, so any delay would leave the counts at 1.
  s.tick();
  EXPECT_EQ(count("Aktivna sesija je sada 2 (bila 1): premještam pomoćni proces"), 1u)
      << log.text();
  EXPECT_FALSE(alive(helper));
  EXPECT_FALSE(alive(tray));
  EXPECT_EQ(count(helperStarted), 2u);
  EXPECT_EQ(count(trayStarted), 2u);
  const pid_t moved = lastPid(helperStarted);
  ASSERT_TRUE(reported("helper.log", moved));
  EXPECT_EQ(lastProbe(dir.file("logs/helper.log"))["display"], ":2");
  EXPECT_NE(log.text().find(std::to_string(moved) + " u sesiji 2"), std::string::npos);
  EXPECT_EQ(s.health().fastFails, 0) << "a move is no failure";
}

TEST_F(Supervisor, HelperThatEndsAtOnceComesBackAfterTwoFourEightSeconds) {
  seat->setActive("1");
  mode("helper.log", "exit 3");
  supervisor s(deps(true));  // no tray in the way
  s.tick();
  ASSERT_EQ(count(helperStarted), 1u);
  for (int fails = 1; fails <= 4; ++fails) {
    // The run time is 0s because only real time passed while the probe ended.
    ASSERT_TRUE(tickUntil(s, "Pomoćni proces (sesija 1) je završio, kod 3, nakon 0s",
                          static_cast<size_t>(fails)))
        << log.text();
    EXPECT_EQ(s.health().fastFails, fails);
    const auto delay = helperDelay(fails);
    EXPECT_EQ(delay, std::chrono::seconds(1 << fails));
    // For fails = 1 the delay is 2 s: at 1.9 s nothing may start, at 2.1 s the second start must
    // have happened.
    clock.advance(delay - 100ms);
    s.tick();
    EXPECT_EQ(count(helperStarted), static_cast<size_t>(fails)) << "not before the delay";
    clock.advance(200ms);
    s.tick();
    EXPECT_EQ(count(helperStarted), static_cast<size_t>(fails + 1)) << "right after it";
  }
}

TEST_F(Supervisor, AfterAMinuteOfRunningTheNextStartComesAfterOneSecond) {
  seat->setActive("1");
  supervisor s(deps(true));
  s.tick();
  const pid_t helper = lastPid(helperStarted);
  ASSERT_TRUE(reported("helper.log", helper));
  clock.advance(61s);
  ::kill(helper, SIGKILL);
  // 137 is 128 plus SIGKILL's 9, and 61 s on the fake clock is 1m1s. A run this long does not
  // count as a fast failure, so the wait is helperDelay(0), 1 s.
  ASSERT_TRUE(tickUntil(s, "Pomoćni proces (sesija 1) je završio, kod 137, nakon 1m1s", 1))
      << log.text();
  EXPECT_EQ(s.health().fastFails, 0);
  clock.advance(900ms);
  s.tick();
  EXPECT_EQ(count(helperStarted), 1u);
  clock.advance(200ms);
  s.tick();
  EXPECT_EQ(count(helperStarted), 2u);
}

TEST_F(Supervisor, HelperThatCannotStartIsTriedAgainAfterTenSeconds) {
  seat->setActive("1");
  auto d = deps(true);
  // Here the start itself fails, so there is no child to collect and startFails grows instead of
  // fastFails. The tries below come at 9 s, too early, and at 11 s.
  d.program = dir.file("missing-program");
  supervisor s(d);
  s.tick();
  EXPECT_EQ(count("Pokretanje pomoćnog procesa u sesiji 1: "), 1u) << log.text();
  EXPECT_EQ(s.health().startFails, 1);
  clock.advance(9s);
  s.tick();
  EXPECT_EQ(s.health().startFails, 1);
  clock.advance(2s);
  s.tick();
  EXPECT_EQ(s.health().startFails, 2);
}

TEST_F(Supervisor, TrayWaitsQuietlyWhileNobodyIsLoggedOnAndBacksOffWhenItEnds) {
  seat->setActive("1");
  seat->setLoggedOn(false);
  supervisor s(deps());
  s.tick();
  EXPECT_EQ(count(helperStarted), 1u) << "the helper runs at the login screen";
  EXPECT_EQ(count(trayStarted), 0u);
  EXPECT_EQ(count("Ikona u traci"), 0u) << "no log line while nobody is logged on";
  seat->setLoggedOn(true);
  clock.advance(4900ms);
  s.tick();
  EXPECT_EQ(count(trayStarted), 0u) << "the next try comes after 5 s";
  clock.advance(200ms);
  // Must be written before the tick that starts the tray, as the probe reads it once, at its
  // start.
  mode("tray.log", "exit 1");
  s.tick();
  ASSERT_EQ(count(trayStarted), 1u);
  // A tray that ends at once (the role missing, say): 4 s, then 8 s later.
  for (int fails = 1; fails <= 2; ++fails) {
    // Waits without ticking, so that the single tick below finds the tray already ended. The delay
    // counts from that tick, so the clock may move only after it.
    ASSERT_TRUE(waitFor([&] { return testing::ended(lastPid(trayStarted)); }));
    s.tick();  // collects it and sets the next start
    clock.advance(trayDelay(fails) - 100ms);
    s.tick();
    EXPECT_EQ(count(trayStarted), static_cast<size_t>(fails));
    clock.advance(200ms);
    s.tick();
    EXPECT_EQ(count(trayStarted), static_cast<size_t>(fails + 1));
  }
}

TEST_F(Supervisor, PauseEndsBothAndStartsNothingUntilResumed) {
  seat->setActive("1");
  supervisor s(deps());
  s.tick();
  const pid_t helper = lastPid(helperStarted), tray = lastPid(trayStarted);
  s.pauseChildren();
  EXPECT_FALSE(alive(helper));
  EXPECT_FALSE(alive(tray));
  EXPECT_EQ(s.helperUptime(), Clock::duration::zero());
  // Long enough for any delay to run out, so only the pause can be holding the children back.
  clock.advance(1h);
  s.tick();
  EXPECT_EQ(count(helperStarted), 1u);
  s.resume();
  s.tick();
  EXPECT_EQ(count(helperStarted), 2u);
  EXPECT_EQ(count(trayStarted), 2u);
  clock.advance(30s);
  EXPECT_EQ(s.helperUptime(), 30s);
}

TEST_F(Supervisor, ShutdownWaitsForTheUpdateAndEndsTheChildrenWithTheirGroups) {
  seat->setActive("1");
  mode("helper.log", "child");
  supervisor s(deps(true));
  std::thread loop([&] { s.run(); });
  ASSERT_TRUE(waitFor([&] { return count(helperStarted) == 1; }));
  const pid_t helper = lastPid(helperStarted);
  ASSERT_TRUE(reported("helper.log", helper));
  // The probe's own child, in the helper's group.
  pid_t grandchild = 0;
  // The kernel lists the child pids separated by spaces, and the list is empty until the probe has
  // forked. stoi takes the first.
  ASSERT_TRUE(waitFor([&] {
    auto kids = readFile("/proc/" + std::to_string(helper) + "/task/" + std::to_string(helper) +
                         "/children");
    if (kids.ok() && !kids->empty()) grandchild = std::stoi(*kids);
    return grandchild > 0;
  }));

  // Holding this mutex plays an update in progress. shutdown() has to cancel the context before it
  // waits for the mutex, or the wait below would time out.
  std::unique_lock<std::mutex> update(s.updMu());
  std::thread stopper([&] { s.shutdown(); });
  EXPECT_TRUE(waitFor([&] { return s.ctx().cancelled(); })) << "the update tasks hear it first";
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(alive(helper)) << "the replacement under way finishes first";
  // Must come before the joins: the stopper is waiting for this mutex and would never finish.
  update.unlock();
  stopper.join();
  loop.join();
  EXPECT_FALSE(alive(helper));
  // The parent-death signal is not inherited across fork, so the helper's death alone would leave
  // the sleep running; the signal to the group ends it. It is no child of the test, hence the
  // polling.
  EXPECT_TRUE(waitFor([&] { return testing::ended(grandchild); })) << "its group goes with it";
}

TEST_F(Supervisor, ALogFileOverFiveMebibytesMovesAsideBeforeTheStart) {
  // 6 << 20 is 6291456 bytes, above the limit of 5242880.
  ASSERT_OK(writeFileAtomic(dir.file("logs/helper.log"), std::string(6 << 20, 'x')));
  seat->setActive("1");
  supervisor s(deps(true));
  s.tick();
  ASSERT_TRUE(reported("helper.log", lastPid(helperStarted)));
  struct stat old {};
  ASSERT_EQ(::stat(dir.file("logs/helper.log.1").c_str(), &old), 0);
  EXPECT_EQ(old.st_size, 6 << 20);
  auto fresh = readFile(dir.file("logs/helper.log"));
  ASSERT_OK(fresh);
  EXPECT_EQ(fresh->rfind("probe ", 0), 0u) << "a fresh file";
}

TEST_F(Supervisor, OneTimeInstanceHasNoTrayAndAQuickHelper) {
  seat->setActive("1");
  supervisor s(deps(true));
  s.tick();
  ASSERT_TRUE(reported("helper.log", lastPid(helperStarted)));
  EXPECT_EQ(lastProbe(dir.file("logs/helper.log"))["args"],
            "helper -config " + dir.file("agent.json") + " -quick");
  // The seat has a user logged on by default, so the tray is missing because of quick alone.
  EXPECT_EQ(count(trayStarted), 0u);
}

TEST(SupervisorTimes, DelaysAndRunTimes) {
  EXPECT_EQ(helperDelay(0), 1s);
  EXPECT_EQ(helperDelay(8), 256s);
  // Doubling would give 512 s here; the cap of 300 s applies from 9 on. The count of 40 checks
  // that a large value does not overflow the shift.
  EXPECT_EQ(helperDelay(9), 300s);
  EXPECT_EQ(helperDelay(40), 300s);
  EXPECT_EQ(trayDelay(0), 2s);
  // 2 s doubled eight times is 512 s, and higher counts stay there.
  EXPECT_EQ(trayDelay(8), 512s);
  EXPECT_EQ(trayDelay(30), 512s);
  // Times are rounded to the nearest second before they are split, so 59600ms becomes 1m0s and
  // 1400ms becomes 1s. Smaller units are kept even when zero, as in 1h0m0s.
  const std::pair<Clock::duration, const char*> runs[] = {
      {0s, "0s"},        {6s, "6s"},        {4min + 5s, "4m5s"}, {3723s, "1h2m3s"},
      {3600s, "1h0m0s"}, {59600ms, "1m0s"}, {1400ms, "1s"},
  };
  for (const auto& [d, text] : runs) EXPECT_EQ(runTime(d), text);
}

}  // namespace
}  // namespace zevrin::service
