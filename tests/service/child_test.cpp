// Children of the supervisor as real processes: another user's identity,
// failures to start, the end of their group and the end with their parent.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <thread>

#include "core/files.h"
#include "probe.h"
#include "service/child.h"
#include "support/expect_ok.h"

namespace zevrin::service {
namespace {

using namespace std::chrono_literals;
using testing::alive;
using testing::lastProbe;
using testing::TempDir;
using testing::waitFor;

// The log sits in the same folder that is the child's working directory. Tests that need another
// behaviour of the probe write a file named after the log plus .mode there before they spawn.
ChildSpec probeSpec(const TempDir& dir, const std::string& log) {
  ChildSpec s;
  s.program = testing::probeProgram();
  s.args = {"helper"};
  s.logPath = dir.file(log);
  s.env = {"PATH=/usr/bin:/bin"};
  s.dir = dir.path();
  return s;
}

TEST(Child, RunsAsAnotherUserAndStillEndsWithItsParent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the user";
  TempDir dir;
  // The child runs in this folder as nobody, so other users must be able to enter it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  ChildSpec spec = probeSpec(dir, "tray.log");
  spec.user = SessionUser{pw->pw_uid, pw->pw_gid, "nobody", "/nonexistent", "/bin/sh"};
  auto child = spawnChild(spec);
  ASSERT_OK(child);
  ASSERT_TRUE(waitFor([&] { return !lastProbe(dir.file("tray.log")).empty(); }));
  auto p = lastProbe(dir.file("tray.log"));
  EXPECT_EQ(p["uid"], std::to_string(pw->pw_uid));
  EXPECT_EQ(p["gid"], std::to_string(pw->pw_gid));
  // The change of identity clears the parent-death signal; it is set after.
  EXPECT_EQ(p["pdeath"], std::to_string(SIGKILL));
  (*child)->terminate(1s);
}

TEST(Child, FailuresToStartAreErrors) {
  TempDir dir;
  ChildSpec missing = probeSpec(dir, "helper.log");
  missing.program = dir.file("no-such-program");
  auto r = spawnChild(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find(dir.file("no-such-program")), std::string::npos)
      << r.error().text();

  // A regular file stands where the log's folder should be, so the log cannot be opened.
  ASSERT_OK(writeFileAtomic(dir.file("file"), "x"));
  ChildSpec noLog = probeSpec(dir, "file/helper.log");
  r = spawnChild(noLog);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("helper.log: ", 0), 0u) << r.error().text();
}

TEST(Child, TerminateEndsTheWholeGroupAndTellsTheExitCode) {
  TempDir dir;
  ASSERT_OK(writeFileAtomic(dir.file("helper.log.mode"), "child"));
  auto child = spawnChild(probeSpec(dir, "helper.log"));
  ASSERT_OK(child);
  const pid_t pid = (*child)->pid();
  pid_t grandchild = 0;
  ASSERT_TRUE(waitFor([&] {
    // The kernel lists the children of the main thread separated by spaces, and stoi takes the
    // first. The list is empty until the probe has forked, hence the wait.
    auto kids =
        readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    if (kids.ok() && !kids->empty()) grandchild = std::stoi(*kids);
    return grandchild > 0;
  }));
  EXPECT_FALSE((*child)->poll());
  (*child)->terminate(2s);
  // A death by signal is told as 128 plus its number, here 128 + 15 = 143, which also shows that
  // the child ended by SIGTERM and not by SIGKILL.
  EXPECT_EQ((*child)->poll(), 128 + SIGTERM);
  EXPECT_TRUE(waitFor([&] { return testing::ended(grandchild); }));

  ASSERT_OK(writeFileAtomic(dir.file("helper.log.mode"), "exit 5"));
  auto quick = spawnChild(probeSpec(dir, "helper.log"));
  ASSERT_OK(quick);
  std::optional<int> code;
  ASSERT_TRUE(waitFor([&] { return (code = (*quick)->poll()).has_value(); }));
  EXPECT_EQ(*code, 5);
  auto log = readFile(dir.file("helper.log"));
  ASSERT_OK(log);
  // One report line from each of the two children: the second start must not truncate the log.
  EXPECT_EQ(std::count(log->begin(), log->end(), '\n'), 2) << "appended: " << *log;
}

// The parent-death signal is tied to the thread that started the child, not to the whole process,
// so the child gets SIGKILL once starter ends: 128 + 9 = 137. Code that spawns children must
// therefore do so from a thread that lives as long as they should.
TEST(Child, EndsWhenTheThreadThatStartedItEnds) {
  TempDir dir;
  std::unique_ptr<ChildProcess> child;
  std::thread starter([&] {
    auto c = spawnChild(probeSpec(dir, "helper.log"));
    if (c.ok()) child = std::move(*c);
  });
  starter.join();
  ASSERT_TRUE(child);
  std::optional<int> code;
  ASSERT_TRUE(waitFor([&] { return (code = child->poll()).has_value(); }))
      << "the child outlived the thread that started it";
  EXPECT_EQ(*code, 128 + SIGKILL);
}

}  // namespace
}  // namespace zevrin::service
