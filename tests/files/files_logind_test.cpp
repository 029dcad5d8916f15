// The file channel of an agent running as root, as the service's helper
// does, with the console's user from the real systemd-logind: nobody at the
// screen refuses file work, a user's session on seat0 makes every listing
// and upload that user's own, and another user's session on the console
// makes them that user's. This test runs as the command of
// tools/systemd-box (systemd is PID 1 with logind) and opens the session
// with su.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "box.h"
#include "core/strings.h"
#include "core/tasks.h"
#include "fake_channel.h"
#include "files/file_channel.h"
#include "files/user_context.h"
#include "support/expect_ok.h"

namespace zevrin::files {
namespace {

using namespace std::chrono_literals;
using install::testing::SeatSession;
using zevrin::testing::ScriptedChannel;
namespace fs = std::filesystem;

uid_t ownerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class ConsoleUserFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(install::testing::insideBox()) << "runs only as the command of tools/systemd-box";
    install::testing::bootServices();  // logind, and the user "tester"
  }
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the helper runs as root";
    passwd* pw = ::getpwnam("tester");
    ASSERT_NE(pw, nullptr);
    tester = pw->pw_uid;
    home = pw->pw_dir;
    fs::create_directories(home + "/Downloads");
    ASSERT_EQ(::chown((home + "/Downloads").c_str(), tester, pw->pw_gid), 0);
    std::ofstream(home + "/notes.txt") << "n";
    ASSERT_EQ(::chown((home + "/notes.txt").c_str(), tester, pw->pw_gid), 0);
    FileChannelDeps deps;
    deps.user = agentUserLookup(false);
    deps.spawn = [this](std::function<void()> fn) { tasks.spawn(std::move(fn)); };
    ch = std::make_shared<ScriptedChannel>();
    fc = newFileChannel(ch, deps);
  }
  void TearDown() override {
    if (fc) fc->closeAll();
    tasks.joinAll();
  }
  // The answer to a listing of path.
  std::string ls(const std::string& path) {
    const std::string request = R"({"t":"ls","path":")" + path + R"("})";
    const size_t before = ch->texts().size();
    ch->text(request);
    for (int i = 0; i < 1000; ++i) {
      auto t = ch->texts();
      if (t.size() > before) return t[before];
      std::this_thread::sleep_for(10ms);
    }
    return "(no answer to " + request + ")";
  }
  std::string upload(uint32_t id, const std::string& name, const std::string& dir) {
    ch->text(sprintf(R"({"t":"put","id":%u,"name":"%s","size":2,"dir":"%s"})", id, name.c_str(),
                     dir.c_str()));
    ch->piece(id, "ok");
    ch->text(sprintf(R"({"t":"end","id":%u})", id));
    return ch->texts().back();
  }

  uid_t tester = 0;
  std::string home;
  TaskGroup tasks;
  std::shared_ptr<ScriptedChannel> ch;
  std::shared_ptr<fileChannel> fc;
};

TEST_F(ConsoleUserFiles, NobodyAtTheScreenRefusesFileWork) {
  auto who = agentUserLookup(false)();
  ASSERT_FALSE(who.ok());
  EXPECT_TRUE(who.error().is(errNobodyLoggedOn())) << who.error().text();
  EXPECT_EQ(ls(home),
            R"({"e":"nitko nije prijavljen na računalo","path":")" + home + R"(","t":"err"})");
  EXPECT_EQ(upload(1, "a.txt", home),
            R"({"e":"nitko nije prijavljen na računalo","id":1,"t":"err"})");
  EXPECT_FALSE(fs::exists(home + "/a.txt"));
}

TEST_F(ConsoleUserFiles, TheSessionsUserOwnsWhatTheTechnicianDoes) {
  auto screen = std::make_unique<SeatSession>("tester");
  ASSERT_FALSE(screen->id().empty());
  auto who = agentUserLookup(false)();
  ASSERT_OK(who);
  EXPECT_EQ(who->uid, tester);
  EXPECT_EQ(who->home, home);

  // The start page has the user's folders; the home lists as theirs.
  const std::string start = ls("");
  EXPECT_NE(start.find(R"({"n":"Preuzimanja","p":")" + home + R"(/Downloads"})"), std::string::npos)
      << start;
  const std::string listing = ls(home);
  EXPECT_NE(listing.find(R"("n":"Downloads")"), std::string::npos) << listing;
  EXPECT_NE(listing.find(R"("n":"notes.txt")"), std::string::npos) << listing;
  // What only root may open stays closed: the work is not root's.
  EXPECT_EQ(ls("/root"), R"({"e":"open /root: Permission denied","path":"/root","t":"err"})");

  // Uploads, into a chosen folder and by default into Downloads, are the
  // user's files.
  EXPECT_EQ(upload(2, "a.txt", home), R"({"id":2,"path":")" + home + R"(/a.txt","t":"done"})");
  EXPECT_EQ(ownerOf(home + "/a.txt"), tester);
  EXPECT_EQ(upload(3, "b.txt", ""),
            R"({"id":3,"path":")" + home + R"(/Downloads/b.txt","t":"done"})");
  EXPECT_EQ(ownerOf(home + "/Downloads/b.txt"), tester);

  // The user leaves the screen: file work stops with them.
  screen->close();
  EXPECT_EQ(upload(4, "c.txt", home),
            R"({"e":"nitko nije prijavljen na računalo","id":4,"t":"err"})");
  EXPECT_FALSE(fs::exists(home + "/c.txt"));
}

TEST_F(ConsoleUserFiles, FileWorkFollowsTheConsoleToAnotherUser) {
  if (install::testing::run({"/usr/bin/id", "tester2"}).exitCode != 0) {
    ASSERT_EQ(install::testing::run({"/usr/sbin/useradd", "-m", "tester2"}).exitCode, 0);
  }
  passwd* pw = ::getpwnam("tester2");
  ASSERT_NE(pw, nullptr);
  const uid_t other = pw->pw_uid;
  const std::string otherHome = pw->pw_dir;
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0) << "the first user's home is theirs alone";

  auto first = std::make_unique<SeatSession>("tester");
  ASSERT_FALSE(first->id().empty());
  EXPECT_EQ(upload(1, "first.txt", home),
            R"({"id":1,"path":")" + home + R"(/first.txt","t":"done"})");
  EXPECT_EQ(ownerOf(home + "/first.txt"), tester);

  // Another user's session takes the console: the same channel now works
  // as that user, who may not look into the first one's home.
  auto second = std::make_unique<SeatSession>("tester2");
  ASSERT_FALSE(second->id().empty());
  auto who = agentUserLookup(false)();
  ASSERT_OK(who);
  EXPECT_EQ(who->uid, other);
  EXPECT_EQ(ls(home), R"({"e":"open )" + home + R"(: Permission denied","path":")" + home +
                          R"(","t":"err"})");
  EXPECT_EQ(upload(2, "second.txt", otherHome),
            R"({"id":2,"path":")" + otherHome + R"(/second.txt","t":"done"})");
  EXPECT_EQ(ownerOf(otherHome + "/second.txt"), other);
  const std::string refused = upload(3, "into-first.txt", home);
  EXPECT_NE(refused.find(": Permission denied\",\"id\":3,\"t\":\"err\"}"), std::string::npos)
      << refused;
  EXPECT_FALSE(fs::exists(home + "/into-first.txt"));
  second->close();
  first->close();
}

}  // namespace
}  // namespace zevrin::files
