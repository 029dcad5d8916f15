// The settings store as files: one file per key, merged writes, removal
// with the folders it leaves empty.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/files.h"
#include "install/linux/file_registry.h"
#include "support/expect_ok.h"
#include "temp_env.h"

namespace zevrin::install {
namespace {

using testing::TempDir;

TEST(FileRegistry, KeysAreFilesWithTextsAndNumbers) {
  TempDir dir;
  FileRegistry reg(dir.file("registry"));
  auto missing = reg.read(RegKey::Agent);
  EXPECT_TRUE(missing.error().is(errNoRegKey()));
  // Only a create makes a key.
  EXPECT_TRUE(
      reg.set(RegKey::Uninstall, {{"DisplayVersion", std::string("1")}}, false).is(errNoRegKey()));

  ASSERT_OK(reg.set(RegKey::Agent, {{"DeviceID", std::string("123456789")}, {"N", 7u}}, true));
  // The key exists by now, so a write without create is accepted. It adds its value to those in
  // the file instead of replacing them.
  ASSERT_OK(reg.set(RegKey::Agent, {{"Server", std::string("wss://a.example")}}, false));
  auto v = reg.read(RegKey::Agent);
  ASSERT_OK(v);
  EXPECT_EQ(textValue(*v, "DeviceID"), "123456789");
  EXPECT_EQ(textValue(*v, "Server"), "wss://a.example") << "values of both writes";
  EXPECT_EQ(std::get<uint32_t>(v->at("N")), 7u);
  EXPECT_EQ(textValue(*v, "N"), "") << "a number is no text";

  const std::string file = reg.fileOf(RegKey::Agent);
  EXPECT_EQ(file, dir.file("registry/SOFTWARE/ZevrinAgent.json"));
  EXPECT_EQ(reg.fileOf(RegKey::Uninstall),
            dir.file("registry/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/"
                     "ZevrinAgent.json"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves only the permission bits for the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "every local user may read the ID";
}

TEST(FileRegistry, ADamagedKeyIsReplacedByACreateAndRefusedOtherwise) {
  TempDir dir;
  FileRegistry reg(dir.file("registry"));
  ASSERT_OK(makeParentDirs(reg.fileOf(RegKey::Agent)));
  // The JSON breaks off after the colon, so the old values cannot be read. A merge would have
  // nothing to merge into and is refused; a create starts afresh with only the new values.
  ASSERT_OK(writeFileAtomic(reg.fileOf(RegKey::Agent), "{\"DeviceID\": "));
  EXPECT_FALSE(reg.read(RegKey::Agent).ok());
  EXPECT_FALSE(reg.set(RegKey::Agent, {{"Version", std::string("0.6.6")}}, false).ok());
  ASSERT_OK(reg.set(RegKey::Agent, {{"Version", std::string("0.6.6")}}, true));
  auto v = reg.read(RegKey::Agent);
  ASSERT_OK(v);
  EXPECT_EQ(textValue(*v, "Version"), "0.6.6");
}

TEST(FileRegistry, WritersOfDifferentValuesKeepEachOthers) {
  TempDir dir;
  FileRegistry reg(dir.file("registry"));
  // The writers pass false for create, so the key must exist before they start; an empty set of
  // values is enough to make it.
  ASSERT_OK(reg.set(RegKey::Uninstall, {}, true));
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&reg, w] {
      for (int i = 0; i < 25; ++i) {
        // The names run from W0_0 to W3_24, 4 times 25 different ones. If two writers could read
        // the same old file, the later write would drop the other's value and the count would fall
        // below 100.
        RegValues v = {{"W" + std::to_string(w) + "_" + std::to_string(i), uint32_t(i)}};
        // A failed write is not reported from the thread; it shows as a missing value in the final
        // count.
        reg.set(RegKey::Uninstall, v, false).ignore();
      }
    });
  }
  for (auto& t : writers) t.join();
  auto v = reg.read(RegKey::Uninstall);
  ASSERT_OK(v);
  EXPECT_EQ(v->size(), 100u);
}

TEST(FileRegistry, RemoveTakesTheFoldersItLeavesEmpty) {
  TempDir dir;
  FileRegistry reg(dir.file("registry"));
  ASSERT_OK(reg.set(RegKey::Agent, {{"DeviceID", std::string("1")}}, true));
  ASSERT_OK(reg.set(RegKey::Uninstall, {{"DisplayName", std::string("x")}}, true));
  ASSERT_OK(reg.remove(RegKey::Uninstall));
  // The uninstall key was the only thing below Microsoft, so that whole branch goes. SOFTWARE
  // stays because the agent key's file still lies in it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("registry/SOFTWARE/Microsoft")));
  EXPECT_TRUE(std::filesystem::exists(reg.fileOf(RegKey::Agent)));
  ASSERT_OK(reg.remove(RegKey::Agent));
  ASSERT_OK(reg.remove(RegKey::Agent)) << "a missing key is no error";
  EXPECT_FALSE(std::filesystem::exists(dir.file("registry")));
  // The temporary folder is empty by now too, yet it must stay: the clean-up ends with the store's
  // own top folder.
  EXPECT_TRUE(std::filesystem::exists(dir.path()));
}

}  // namespace
}  // namespace zevrin::install
