// The installation's entries in the settings store and the status text.
#include "install/entries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files.h"
#include "install/commands.h"
#include "install/layout.h"
#include "registry/linux/file_registry.h"
#include "support/expect_ok.h"
#include "temp_env.h"

namespace zevrin::install {
namespace {

using registry::FileRegistry;
using registry::kProductKey;
using registry::kUninstallKey;
using registry::textValue;

using testing::ScopedEnv;
using testing::TempDir;

TEST(Entries, TheUninstallEntryDescribesTheInstalledProgram) {
  TempDir dir;
  // installedExe() follows this variable, so the program folder falls inside the temporary one. It
  // has to be set before the first entry is written.
  ScopedEnv base("ZEVRIN_PROGRAM_FILES", dir.file("programs"));
  FileRegistry reg(dir.file("registry"));
  // A missing program is 0 KiB; 13,000,000 bytes are 12695 KiB.
  ASSERT_OK(writeUninstallEntry(reg));
  // Nothing lies at installedExe() yet, and the entry is written all the same. std::get throws
  // when the value is held as another type, so this also checks that the size is stored as a
  // number.
  EXPECT_EQ(std::get<uint32_t>(reg.values(kUninstallKey)->at("EstimatedSize")), 0u);
  ASSERT_OK(makeParentDirs(installedExe()));
  ASSERT_OK(writeFileAtomic(installedExe(), ""));
  // truncate() sets the length without writing data, but it needs a file that exists, hence the
  // empty one written first. 13000000 / 1024 is 12695.3, and the fraction is dropped.
  ASSERT_EQ(::truncate(installedExe().c_str(), 13000000), 0);
  ASSERT_OK(writeUninstallEntry(reg));
  auto v = reg.values(kUninstallKey);
  ASSERT_OK(v);
  const std::string exe = dir.file("programs/ZevrinAgent/zevrin-agent");
  EXPECT_EQ(textValue(*v, "DisplayName"), "Zevrin Agent (udaljena podrška)");
  EXPECT_EQ(textValue(*v, "Publisher"), "Ostrik");
  EXPECT_EQ(textValue(*v, "DisplayVersion"), "0.6.6");
  EXPECT_EQ(textValue(*v, "DisplayIcon"), exe);
  EXPECT_EQ(textValue(*v, "InstallLocation"), dir.file("programs/ZevrinAgent"));
  EXPECT_EQ(textValue(*v, "UninstallString"), "\"" + exe + "\" uninstall");
  EXPECT_EQ(textValue(*v, "QuietUninstallString"), "\"" + exe + "\" uninstall -silent");
  EXPECT_EQ(std::get<uint32_t>(v->at("NoModify")), 1u);
  EXPECT_EQ(std::get<uint32_t>(v->at("NoRepair")), 1u);
  EXPECT_EQ(std::get<uint32_t>(v->at("EstimatedSize")), 12695u);
}

TEST(Entries, TheVersionOnlyGoesIntoAnEntryThatExists) {
  TempDir dir;
  FileRegistry reg(dir.file("registry"));
  setInstalledVersion(reg);
  // No result is taken from the call, so its effect is read from the store: without an entry the
  // key must stay missing, not appear with only a version in it.
  EXPECT_TRUE(reg.values(kUninstallKey).error().is(registry::errNoKey()));
  ASSERT_OK(reg.set(kUninstallKey, {{"DisplayVersion", std::string("0.6.5")}}, true));
  setInstalledVersion(reg);
  EXPECT_EQ(textValue(*reg.values(kUninstallKey), "DisplayVersion"), "0.6.6");
}

TEST(Entries, RegistrationFillsTheAgentKeyAndStatusShowsIt) {
  TempDir dir;
  FileRegistry reg(dir.file("registry"));
  EXPECT_EQ(statusText({}, "nije instaliran"),
            "Zevrin agent – udaljena podrška\n\n"
            "ID računala: još nije dodijeljen\n"
            "Servis: nije instaliran\n");
  onRegisteredHook(reg, "123456789", "wss://podrska.example.hr");
  auto v = reg.values(kProductKey);
  ASSERT_OK(v);
  // The ID is passed as 123456789 and shown in groups of three. The server and version lines come
  // from the key's values, which is why the empty map above gives neither.
  EXPECT_EQ(statusText(*v, "radi"),
            "Zevrin agent – udaljena podrška\n\n"
            "ID računala: 123 456 789\n"
            "Servis: radi\n"
            "Server: wss://podrska.example.hr\n"
            "Verzija: 0.6.6\n");
}

}  // namespace
}  // namespace zevrin::install
