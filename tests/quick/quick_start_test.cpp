// The one-time folder's start and clean-up in a temporary program-files
// folder, with a fake temporary service that records what it is asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/identity.h"
#include "core/files.h"
#include "install/layout.h"
#include "install/temp_env.h"
#include "quick/quick_start.h"
#include "support/expect_ok.h"

namespace zevrin::quick {
namespace {

namespace fs = std::filesystem;
using install::testing::ScopedEnv;
using install::testing::TempDir;

class FakeService : public TempService {
 public:
  std::vector<std::string> calls;
  Error createError, startError;
  // How many state queries say it still runs after a stop.
  int activeFor = 0;
  bool running = false;

  Error create(const std::string& program, const std::vector<std::string>& args) override {
    std::string c = "create " + program;
    for (const auto& a : args) c += " " + a;
    calls.push_back(c);
    return createError;
  }
  Error start() override {
    calls.push_back("start");
    if (startError.ok()) running = true;
    return startError;
  }
  Result<bool> sendStop() override {
    calls.push_back("stop");
    return running;
  }
  Result<bool> active() override {
    calls.push_back("active");
    if (activeFor-- > 0) return true;
    running = false;
    return false;
  }
  Error remove() override {
    calls.push_back("remove");
    return {};
  }
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

agentConfig identity() {
  auto text = readFile(install::installedConfig());
  if (!text.ok()) return {};
  auto cfg = decodeConfig(*text);
  return cfg.ok() ? *cfg : agentConfig{};
}

class QuickFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install::setQuickInstance(); }
  TempDir dir;
  ScopedEnv programFiles{"ZEVRIN_PROGRAM_FILES", dir.path()};
  FakeService service;
};

TEST_F(QuickFolder, StartCleansUpThenCopiesWritesTheIdentityAndStartsTheService) {
  ASSERT_EQ(install::installDir(), dir.path() + "/ZevrinAgentQS");
  // What an earlier run left: a running service, a copy, an identity with
  // its password.
  service.running = true;
  service.activeFor = 2;
  ASSERT_OK(makeParentDirs(install::installedConfig()));
  agentConfig old{"ws://stari:8080", "111222333", "tajna", "kljuc", "staralozinka", ""};
  ASSERT_OK(writeFileAtomic(install::installedConfig(), encodeConfig(old)));
  ASSERT_OK(writeFileAtomic(install::installedExe(), "stari program"));

  auto pw = quickStart("PROGRAM", "ws://server:8080", 4321, service);
  ASSERT_OK(pw);
  EXPECT_EQ(service.calls,
            (std::vector<std::string>{
                "stop", "active", "active", "active", "remove",
                "create " + install::installedExe() + " qsservice -owner 4321", "start"}));
  EXPECT_EQ(readFile(install::installedExe()).value(), "PROGRAM");
  EXPECT_EQ(modeOf(install::installDir()), 0700u);
  EXPECT_EQ(modeOf(install::logsDir()), 0700u);
  EXPECT_EQ(modeOf(install::installedConfig()), 0600u);
  const agentConfig cfg = identity();
  EXPECT_EQ(cfg.Server, "ws://server:8080");
  EXPECT_EQ(cfg.ID, "") << "nothing of the earlier run stays";
  EXPECT_EQ(cfg.EnrollKey, "");
  EXPECT_EQ(cfg.Password, *pw);
  EXPECT_EQ(pw->size(), 8u);

  // Stopping removes service, copy and password; the identity stays, and
  // the next start with the same server keeps its ID.
  agentConfig registered = cfg;
  registered.ID = "123456789";
  registered.Secret = "tajna";
  ASSERT_OK(writeFileAtomic(install::installedConfig(), encodeConfig(registered), 0600));
  service.calls.clear();
  quickStop(service);
  EXPECT_EQ(service.calls, (std::vector<std::string>{"stop", "active", "remove"}));
  EXPECT_FALSE(fs::exists(install::installedExe()));
  EXPECT_TRUE(fs::is_directory(install::logsDir()));
  EXPECT_EQ(identity().Password, "");
  EXPECT_EQ(identity().ID, "123456789");
  EXPECT_EQ(identity().Secret, "tajna");
  // A second start has a new password.
  auto again = quickStart("PROGRAM", "ws://server:8080", 4321, service);
  ASSERT_OK(again);
  EXPECT_NE(*again, *pw);
  EXPECT_EQ(identity().ID, "123456789");
}

TEST_F(QuickFolder, FailuresOfTheStartAreReturnedWithTheirContext) {
  struct Case {
    const char* what;
    Error create, start;
    std::string want;
  } cases[] = {
      {"create", Error::make("zauzeto"), {}, "servis: zauzeto"},
      {"start", {}, Error::make("ne ide"), "pokretanje servisa: ne ide"},
  };
  for (const Case& c : cases) {
    FakeService s;
    s.createError = c.create;
    s.startError = c.start;
    auto pw = quickStart("PROGRAM", "ws://server:8080", 1, s);
    ASSERT_FALSE(pw.ok()) << c.what;
    EXPECT_EQ(pw.error().text(), c.want) << c.what;
  }
}

// A link put where the data folder belongs refuses the start; what it
// pointed to is not touched, and nothing is written there.
TEST_F(QuickFolder, ALinkInTheFolderIsRefusedNotFollowed) {
  TempDir elsewhere;
  ASSERT_OK(writeFileAtomic(elsewhere.file("agent.json"), "{\"password\": \"x\"}"));
  fs::create_directories(install::installDir());
  fs::create_directory_symlink(elsewhere.path(), install::dataDir());
  auto pw = quickStart("PROGRAM", "ws://server:8080", 1, service);
  ASSERT_FALSE(pw.ok());
  EXPECT_NE(pw.error().text().find("poveznica"), std::string::npos) << pw.error().text();
  EXPECT_EQ(readFile(elsewhere.file("agent.json")).value(), "{\"password\": \"x\"}");
  EXPECT_EQ(fs::directory_iterator(elsewhere.path())->path().filename(), "agent.json");
}

}  // namespace
}  // namespace zevrin::quick
