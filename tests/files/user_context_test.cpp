// Who the console user is (the console session's user, or nobody), and that
// user's identity on the file channel's thread, as root: what the thread
// creates belongs to the user, what the user may not read stays closed, and
// the rest of the process keeps its own identity.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/files.h"
#include "core/strings.h"
#include "core/tasks.h"
#include "fake_channel.h"
#include "files/file_channel.h"
#include "files/user_context.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"

using namespace zevrin;
using namespace zevrin::files;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The "Uid:" or "Groups:" line of the calling thread's status.
std::string statusLine(const std::string& key) {
  // Identity belongs to a thread on Linux, so this reads thread-self; /proc/self would show the
  // main thread whoever asks. The result keeps the white space after the colon, which callers drop
  // with splitFields, and it is empty if the key is not found.
  std::ifstream in("/proc/thread-self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// Uses lstat, so a symbolic link reports its own owner and not its target's. A missing file gives
// the highest uid value, which equals none of the owners the tests expect.
uid_t ownerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Sessions as the test sets them: the console's and who is logged on in each.
class Sessions : public local::LoginSessions {
 public:
  std::optional<std::string> sessionOf(const local::PeerCred&) override { return std::nullopt; }
  std::optional<std::string> consoleSession() override { return console; }
  // A session missing from the map has no user. That is how the case of session "2" arises.
  std::optional<uid_t> sessionUser(const std::string& session) override {
    auto it = users.find(session);
    if (it == users.end()) return std::nullopt;
    return it->second;
  }
  // Tests change this between lookups; no value means that there is no console session.
  std::optional<std::string> console;
  std::map<std::string, uid_t> users;
};

}  // namespace

TEST(ConsoleUser, TheConsoleSessionsUserOrNobody) {
  auto sessions = std::make_shared<Sessions>();
  // Session "1" belongs to an account that has to exist on the machine, session "3" to a uid that
  // must have none.
  sessions->users = {{"1", 65534}, {"3", 3999999999u}};
  // The lookup is made once and the console changes beneath it in the loop, so it has to ask the
  // sessions on every call and may not keep an earlier answer.
  UserLookup lookup = consoleUserLookup(sessions);
  struct {
    std::optional<std::string> console;
    std::string error;  // empty: nobody's identity
  } cases[] = {
      {std::nullopt, "nitko nije prijavljen na računalo"},
      {"", "nitko nije prijavljen na računalo"},
      {"2", "nitko nije prijavljen na računalo"},  // a greeter's session
      {"3", "korisnik sesije: nema korisnika 3999999999"},
      {"1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.console.value_or("(none)"));
    sessions->console = c.console;
    auto who = lookup();
    if (!c.error.empty()) {
      ASSERT_FALSE(who.ok());
      EXPECT_EQ(who.error().text(), c.error);
      // A uid without an account is a different failure from nobody being logged on, and callers
      // can tell them apart by is(). The texts that start with "nitko" are the ones that have to
      // match.
      EXPECT_EQ(who.error().is(errNobodyLoggedOn()), c.error.rfind("nitko", 0) == 0);
      continue;
    }
    ASSERT_OK(who);
    auto nobody = userByUid(65534);
    ASSERT_OK(nobody);
    EXPECT_EQ(*who, *nobody);
    EXPECT_FALSE(who->home.empty());
  }
}

// Gives the tests a folder tree made by root with graded access: shared is open to everyone,
// private and rootonly to their owner. The user nobody can therefore create files in the first and
// is refused at the others.
class UserContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may rely on being root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's identity";
    auto n = userByUid(65534);
    ASSERT_OK(n);
    nobody = *n;
    root = tmp.path();
    // Other users need search permission on the top folder. Without it nobody could not even reach
    // shared, and the refusals below would come from the wrong folder.
    fs::permissions(root, fs::perms(0755));
    fs::create_directories(root + "/shared");
    fs::permissions(root + "/shared", fs::perms(0777));
    fs::create_directories(root + "/private");
    fs::permissions(root + "/private", fs::perms(0700));
    std::ofstream(root + "/private/secret") << "s";
    std::ofstream(root + "/rootonly") << "r";
    fs::permissions(root + "/rootonly", fs::perms(0600));
  }
  UserIdentity nobody;
  testsupport::TempDir tmp{"user"};
  std::string root;
};

TEST_F(UserContextTest, TheThreadWorksAsTheUserAndOnlyIt) {
  // run() carries the function over to the thread and hands back its Error. The strings filled
  // inside are read right after it returns, so it has to wait for the function to finish.
  UserThread t(nobody);
  std::string fsIds, groups;
  ASSERT_OK(t.run([&]() -> Error {
    fsIds = statusLine("Uid");
    groups = statusLine("Groups");
    int fd = ::open((root + "/shared/made").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) return Error::make("open: " + sysErrorText(errno));
    ::close(fd);
    return {};
  }));
  // Real, effective and saved uid stay root's; the file-system uid is nobody's.
  EXPECT_EQ(splitFields(fsIds), (std::vector<std::string>{"0", "0", "0", "65534"}));
  std::vector<std::string> want;
  for (gid_t g : nobody.groups) want.push_back(std::to_string(g));
  // The thread must have exactly the user's groups. A group left over from root would still open
  // files through their group permissions.
  EXPECT_EQ(splitFields(groups), want);
  struct stat st {};
  ASSERT_EQ(::stat((root + "/shared/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, nobody.gid);

  // What nobody may not open stays closed.
  Error denied = t.run([&]() -> Error {
    // The thread's effective uid is still 0 here, so the refusal shows that file access goes by
    // the file-system uid. Linux also takes away root's override of file permissions when that uid
    // changes from 0 to another.
    DIR* d = ::opendir((root + "/private").c_str());
    if (!d) return Error::make(sysErrorText(errno));
    ::closedir(d);
    return {};
  });
  EXPECT_EQ(denied.text(), "Permission denied");

  // The rest of the process is still root.
  EXPECT_EQ(splitFields(statusLine("Uid")), (std::vector<std::string>{"0", "0", "0", "0"}));
  std::ofstream(root + "/shared/by-root") << "x";
  EXPECT_EQ(ownerOf(root + "/shared/by-root"), 0u);
  std::string other;
  // A new thread inherits the identity of the thread that starts it, here the main one, so it has
  // to be root as well.
  std::thread([&] { other = statusLine("Uid"); }).join();
  EXPECT_EQ(splitFields(other), (std::vector<std::string>{"0", "0", "0", "0"}));
}

TEST_F(UserContextTest, AProcessThatIsNotRootCannotTakeAnotherUser) {
  auto daemonUser = userByUid(1);
  ASSERT_OK(daemonUser);
  // The child reports through its exit code: 2 if it could not give up root, 1 for an unexpected
  // result, 0 for the expected error. It leaves with _exit so that it runs neither the rest of the
  // test program nor the fixture's cleanup, which belong to the parent.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child has only this thread, so glibc's process-wide calls are fine.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    UserThread t(*daemonUser);
    // The function itself returns success, so the error text can only come from the switch of
    // identity, which fails at setgroups.
    Error e = t.run([] { return Error(); });
    ::_exit(e.text() == "setgroups: Operation not permitted" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the switch did not fail as it should";
}

TEST_F(UserContextTest, TheFileChannelWorksAsTheConsoleUser) {
  std::mutex mu;
  UserIdentity current = nobody;
  TaskGroup tasks;
  FileChannelDeps deps;
  // The lookup reads current under the mutex, as the test replaces it later while the channel is
  // in use. Both are captured by reference and have to outlive the channel's work.
  deps.user = [&]() -> Result<UserIdentity> {
    std::lock_guard<std::mutex> lk(mu);
    return current;
  };
  deps.spawn = [&](std::function<void()> fn) { tasks.spawn(std::move(fn)); };
  auto ch = std::make_shared<zevrin::testing::ScriptedChannel>();
  auto fc = newFileChannel(ch, deps);
  // Sends a whole upload of one byte and returns the last answer without waiting, so it counts on
  // the channel answering "end" before text() returns. The listing and the download below are
  // awaited with waitText instead.
  auto upload = [&](uint32_t id, const std::string& name) {
    ch->text(zevrin::sprintf(R"({"t":"put","id":%u,"name":"%s","size":1,"dir":"%s/shared"})", id,
                             name.c_str(), root.c_str()));
    ch->piece(id, "x");
    ch->text(zevrin::sprintf(R"({"t":"end","id":%u})", id));
    return ch->texts().back();
  };
  EXPECT_EQ(upload(1, "a"),
            zevrin::sprintf(R"({"id":1,"path":"%s/shared/a","t":"done"})", root.c_str()));
  EXPECT_EQ(ownerOf(root + "/shared/a"), 65534u);

  ch->text(zevrin::sprintf(R"({"t":"ls","path":"%s/private"})", root.c_str()));
  EXPECT_EQ(
      ch->waitText("private"),
      zevrin::sprintf(R"({"e":"open %s/private: Permission denied","path":"%s/private","t":"err"})",
                      root.c_str(), root.c_str()));
  ch->text(zevrin::sprintf(R"({"t":"get","id":2,"path":"%s/rootonly"})", root.c_str()));
  EXPECT_EQ(
      ch->waitText(R"("id":2)"),
      zevrin::sprintf(
          R"({"e":"open %s/rootonly: Permission denied","id":2,"path":"%s/rootonly","t":"err"})",
          root.c_str(), root.c_str()));
  // Nor can nobody write into a folder that is not theirs.
  ch->text(zevrin::sprintf(R"({"t":"put","id":3,"name":"b","size":1,"dir":"%s"})", root.c_str()));
  // An upload is first written under a hidden name that starts with .b. and has a changing rest,
  // so only the beginning of the answer is compared. The refusal comes at "put", before a piece is
  // sent.
  EXPECT_EQ(ch->texts().back().find(R"({"e":"open )" + root + "/.b."), 0u) << ch->texts().back();

  // Another user at the console: the next request runs as them.
  auto daemonUser = userByUid(1);
  ASSERT_OK(daemonUser);
  {
    std::lock_guard<std::mutex> lk(mu);
    current = *daemonUser;
  }
  EXPECT_EQ(upload(4, "c"),
            zevrin::sprintf(R"({"id":4,"path":"%s/shared/c","t":"done"})", root.c_str()));
  // The same channel has now made files for two owners, 65534 and then 1: the identity is looked
  // up per request, not once when the channel is made.
  EXPECT_EQ(ownerOf(root + "/shared/c"), 1u);

  // The channel is closed before the tasks are joined, and both happen while the locals that the
  // callbacks refer to still exist.
  fc->closeAll();
  tasks.joinAll();
}
