/*
 * Checks where the installation's folders lie for different values of ZEVRIN_PROGRAM_FILES, and
 * when two paths count as the same folder. The first test changes the variable block by block
 * within one process, so the layout has to follow its current value. The second works on real
 * folders and a symbolic link in a temporary folder.
 */
#include "install/layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files.h"
#include "support/expect_ok.h"
#include "temp_env.h"

namespace zevrin::install {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(Layout, FoldersBelowTheProgramFilesFolder) {
  {
    ScopedEnv unset("ZEVRIN_PROGRAM_FILES", std::nullopt);
    EXPECT_EQ(installDir(), "/opt/ZevrinAgent");
    EXPECT_EQ(installedExe(), "/opt/ZevrinAgent/zevrin-agent");
    EXPECT_EQ(dataDir(), "/opt/ZevrinAgent/data");
    EXPECT_EQ(installedConfig(), "/opt/ZevrinAgent/data/agent.json");
    EXPECT_EQ(logsDir(), "/opt/ZevrinAgent/data/logs");
    EXPECT_EQ(quickDir(), "/opt/ZevrinAgentQS");
    EXPECT_EQ(serviceName(), "ZevrinAgent");
  }
  {
    ScopedEnv set("ZEVRIN_PROGRAM_FILES", "/srv/programs/");
    EXPECT_EQ(installDir(), "/srv/programs/ZevrinAgent");
  }
  // A relative or empty folder is no base for a system installation.
  for (const char* v : {"", "relative/dir"}) {
    ScopedEnv set("ZEVRIN_PROGRAM_FILES", std::string(v));
    EXPECT_EQ(installDir(), "/opt/ZevrinAgent") << v;
  }
}

TEST(Layout, SamePathResolvesLinksAndKeepsLetterCase) {
  TempDir dir;
  ASSERT_OK(makeParentDirs(dir.file("real/ZevrinAgent/x")));
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  EXPECT_TRUE(samePath(dir.file("real/ZevrinAgent"), dir.file("link/ZevrinAgent/")));
  // Nothing named x exists directly under real, so the "x/.." pair must cancel out without a
  // lookup on disk.
  EXPECT_TRUE(samePath(dir.file("real/./x/../ZevrinAgent"), dir.file("real/ZevrinAgent")));
  // The link is resolved in the part of the path that exists, and the missing rest is compared as
  // written.
  EXPECT_TRUE(samePath(dir.file("real/missing/a"), dir.file("link/missing/a")));
  // Folders that differ in letter case are different folders here.
  EXPECT_FALSE(samePath(dir.file("real/ZevrinAgent"), dir.file("real/zevrinagent")));
  EXPECT_FALSE(samePath(dir.file("real"), dir.file("real/ZevrinAgent")));
}

}  // namespace
}  // namespace zevrin::install
