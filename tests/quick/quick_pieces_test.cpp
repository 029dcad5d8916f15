// The runtime unit's text, the watch on the launcher's process and the
// launcher's lock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "install/temp_env.h"
#include "quick/linux/runtime_unit.h"
#include "quick/owner_watch.h"
#include "quick/quick_lock.h"
#include "quick/quick_start.h"
#include "support/expect_ok.h"

namespace zevrin::quick {
namespace {

using namespace std::chrono_literals;
using install::testing::ScopedEnv;
using install::testing::TempDir;

TEST(RuntimeUnit, RunsTheCopyForTheOwnerWithoutRestartsOrInstallSection) {
  EXPECT_EQ(runtimeUnit("/opt/Zevrin Agent QS/zevrin-agent", serviceArgs(4321),
                        "\"ZEVRIN_PROGRAM_FILES=/srv/100%\""),
            "# Privremeni servis jednokratne udaljene pomoći; uklanja se kad se zatvori prozor "
            "programa.\n"
            "[Unit]\n"
            "Description=Zevrin pomoć (jednokratno)\n"
            "\n[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/Zevrin Agent QS/zevrin-agent\" \"qsservice\" \"-owner\" \"4321\"\n"
            "Environment=\"ZEVRIN_PROGRAM_FILES=/srv/100%\"\n"
            "KillMode=mixed\n"
            "Restart=no\n");
}

// Waits for the watch's report.
struct Gone {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  void set(const Error& e) {
    std::lock_guard<std::mutex> l(mu);
    err = e;
    cv.notify_all();
  }
  std::optional<Error> wait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, d, [this] { return err.has_value(); });
    return err;
  }
};

TEST(OwnerWatch, ReportsTheEndOfTheProcessOrThatItNeverWas) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  Gone gone;
  auto watch = watchOwner(child, [&](const Error& e) { gone.set(e); });
  EXPECT_FALSE(gone.wait(100ms)) << "the process still runs";
  ::kill(child, SIGKILL);
  auto err = gone.wait(10s);
  ASSERT_TRUE(err) << "the end was not seen";
  EXPECT_TRUE(err->ok());
  ::waitpid(child, nullptr, 0);

  // A process that no longer exists: reported at once, with the reason.
  Gone never;
  auto watch2 = watchOwner(child, [&](const Error& e) { never.set(e); });
  err = never.wait(10s);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->ok());
  // A watch that is destroyed first reports nothing.
  Gone quiet;
  {
    auto w = watchOwner(::getpid(), [&](const Error& e) { quiet.set(e); });
  }
  EXPECT_FALSE(quiet.wait(0ms));
}

TEST(QuickLock, OneHolderAtATime) {
  TempDir run;
  ScopedEnv env("ZEVRIN_RUN_DIR", run.path());
  auto first = takeQuickLock();
  ASSERT_OK(first);
  ASSERT_TRUE(*first);
  // Another process finds it taken (a lock on a file belongs to its
  // opening, so a second opening in this process counts as another).
  auto second = takeQuickLock();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is(errQuickRunning()));
  first->reset();
  EXPECT_OK(takeQuickLock());
}

}  // namespace
}  // namespace zevrin::quick
