// The registry's file-backed store: one file per key, merged writes from
// several writers, damaged files, names that stay inside the store, and
// removal with the folders it leaves empty.
#include "registry/linux/file_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"

namespace zevrin::registry {
namespace {

namespace fs = std::filesystem;

const char* const kPolicyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

class FileStore : public ::testing::Test {
 protected:
  FileStore() : dir(tmp.path()), reg(dir + "/registry") {}
  void SetUp() override { ASSERT_FALSE(dir.empty()) << "no temporary folder"; }
  std::string file(const std::string& name) const { return dir + "/" + name; }
  std::string fileOf(const std::string& key) const {
    auto f = reg.fileOf(key);
    EXPECT_OK(f);
    return f.ok() ? *f : "";
  }

  testsupport::TempDir tmp{"registry"};
  const std::string dir;
  FileRegistry reg;
};

TEST_F(FileStore, KeysAreFilesWithTextsAndNumbers) {
  auto missing = reg.values(kProductKey);
  EXPECT_TRUE(missing.error().is(errNoKey()));
  EXPECT_FALSE(reg.keyExists(kProductKey).value());
  // Only a create makes a key.
  EXPECT_TRUE(reg.set(kUninstallKey, {{"DisplayVersion", std::string("1")}}, false).is(errNoKey()));

  ASSERT_OK(reg.set(kProductKey, {{"DeviceID", std::string("123456789")}, {"N", 7u}}, true));
  ASSERT_OK(reg.set(kProductKey, {{"Server", std::string("wss://a.example")}}, false));
  auto v = reg.values(kProductKey);
  ASSERT_OK(v);
  EXPECT_EQ(textValue(*v, "DeviceID"), "123456789");
  EXPECT_EQ(textValue(*v, "Server"), "wss://a.example") << "values of both writes";
  EXPECT_EQ(std::get<uint32_t>(v->at("N")), 7u);
  EXPECT_EQ(textValue(*v, "N"), "") << "a number is no text";
  // One value at a time, each of its own kind.
  EXPECT_EQ(reg.number(kProductKey, "N").value(), 7u);
  EXPECT_EQ(reg.text(kProductKey, "DeviceID").value(), "123456789");
  EXPECT_FALSE(reg.number(kProductKey, "DeviceID").ok());
  EXPECT_FALSE(reg.text(kProductKey, "N").ok());
  EXPECT_EQ(reg.number(kProductKey, "Missing").value(), std::nullopt);
  EXPECT_EQ(reg.text(kUninstallKey, "DisplayName").value(), std::nullopt) << "no key";

  const std::string f = fileOf(kProductKey);
  EXPECT_EQ(f, file("registry/SOFTWARE/ZevrinAgent.json"));
  EXPECT_EQ(fileOf(kUninstallKey),
            file("registry/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/ZevrinAgent.json"));
  EXPECT_EQ(
      *readFile(f),
      "{\n  \"DeviceID\": \"123456789\",\n  \"N\": 7,\n  \"Server\": \"wss://a.example\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "every local user may read the ID";
}

TEST_F(FileStore, FilesAsStoredAreReadAndWhatIsNoneOfOursStays) {
  // A key as an earlier version or an administrator left it: values of
  // other kinds are not ours to read, and a change keeps them.
  const std::string f = fileOf(kPolicyKey);
  ASSERT_OK(makeParentDirs(f));
  ASSERT_OK(writeFileAtomic(f,
                            "{\n  \"Flag\": true,\n  \"Big\": 4294967296,\n  \"Neg\": -1,\n"
                            "  \"SoftwareSASGeneration\": 3,\n  \"Top\": 4294967295\n}\n"));
  auto v = reg.values(kPolicyKey);
  ASSERT_OK(v);
  EXPECT_EQ(v->size(), 2u);
  EXPECT_EQ(std::get<uint32_t>(v->at("SoftwareSASGeneration")), 3u);
  EXPECT_EQ(std::get<uint32_t>(v->at("Top")), 4294967295u);
  EXPECT_EQ(reg.number(kPolicyKey, "Neg").value(), std::nullopt) << "no 32-bit number";

  ASSERT_OK(reg.setNumber(kPolicyKey, "SoftwareSASGeneration", 1));
  EXPECT_EQ(*readFile(f),
            "{\n  \"Big\": 4294967296,\n  \"Flag\": true,\n  \"Neg\": -1,\n"
            "  \"SoftwareSASGeneration\": 1,\n  \"Top\": 4294967295\n}\n");
  ASSERT_OK(reg.deleteValue(kPolicyKey, "SoftwareSASGeneration"));
  ASSERT_OK(reg.deleteValue(kPolicyKey, "SoftwareSASGeneration")) << "a missing value";
  EXPECT_EQ(*readFile(f),
            "{\n  \"Big\": 4294967296,\n  \"Flag\": true,\n  \"Neg\": -1,\n"
            "  \"Top\": 4294967295\n}\n");
}

TEST_F(FileStore, ADamagedKeyIsReplacedByACreateAndRefusedOtherwise) {
  const std::string f = fileOf(kProductKey);
  ASSERT_OK(makeParentDirs(f));
  ASSERT_OK(writeFileAtomic(f, "{\"DeviceID\": "));
  EXPECT_FALSE(reg.values(kProductKey).ok());
  EXPECT_FALSE(reg.number(kProductKey, "DeviceID").ok());
  EXPECT_TRUE(reg.keyExists(kProductKey).value()) << "there, if unreadable";
  EXPECT_FALSE(reg.deleteValue(kProductKey, "DeviceID").ok());
  EXPECT_FALSE(reg.set(kProductKey, {{"Version", std::string("0.6.6")}}, false).ok());
  ASSERT_OK(reg.set(kProductKey, {{"Version", std::string("0.6.6")}}, true));
  auto v = reg.values(kProductKey);
  ASSERT_OK(v);
  EXPECT_EQ(textValue(*v, "Version"), "0.6.6");
  // Not an object at all.
  ASSERT_OK(writeFileAtomic(f, "[1]"));
  EXPECT_FALSE(reg.values(kProductKey).ok());
}

TEST_F(FileStore, WritersOfDifferentValuesKeepEachOthers) {
  ASSERT_OK(reg.set(kUninstallKey, {}, true));
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([this, w] {
      // Two stores over one folder stand for two processes.
      FileRegistry own(file("registry"));
      for (int i = 0; i < 25; ++i) {
        Values v = {{"W" + std::to_string(w) + "_" + std::to_string(i), uint32_t(i)}};
        Registry& r = (i % 2) ? static_cast<Registry&>(own) : reg;
        r.set(kUninstallKey, v, false).ignore();
      }
    });
  }
  for (auto& t : writers) t.join();
  auto v = reg.values(kUninstallKey);
  ASSERT_OK(v);
  EXPECT_EQ(v->size(), 100u);
}

TEST_F(FileStore, KeysComeAndGoBesideEachOtherInOneFolder) {
  // Each writer makes its key in a folder that the other's deletions may
  // empty and remove at any moment; neither write may fail or be lost.
  std::vector<std::thread> writers;
  std::vector<std::string> faults(3);
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([this, w, &faults] {
      FileRegistry own(file("registry"));
      const std::string key = "SOFTWARE\\Zevrin\\K" + std::to_string(w);
      for (int i = 0; i < 100 && faults[w].empty(); ++i) {
        if (Error e = own.setNumber(key, "N", uint32_t(i)); !e.ok()) {
          faults[w] = "set: " + e.text();
        } else if (auto n = own.number(key, "N"); !n.ok() || *n != uint32_t(i)) {
          faults[w] = "value lost at " + std::to_string(i);
        } else if (Error d = (i % 2) ? own.deleteKey(key) : own.deleteValue(key, "N"); !d.ok()) {
          faults[w] = "delete: " + d.text();
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  for (int w = 0; w < 3; ++w) EXPECT_EQ(faults[w], "") << "writer " << w;
  EXPECT_FALSE(fs::exists(file("registry"))) << "the last one out took the folders";
}

TEST_F(FileStore, KeyNamesStayInsideTheStore) {
  const std::vector<std::string> bads = {
      "SOFTWARE\\..\\x", "SOFTWARE\\\\x",       "a/b", "", "SOFTWARE\\.", "..",
      "SOFTWARE\\",      std::string("a\0b", 3)};
  for (const std::string& bad : bads) {
    EXPECT_FALSE(reg.setNumber(bad, "v", 1).ok()) << bad;
    EXPECT_FALSE(reg.values(bad).ok()) << bad;
    EXPECT_FALSE(reg.number(bad, "v").ok()) << bad;
    EXPECT_FALSE(reg.keyExists(bad).ok()) << bad;
    EXPECT_FALSE(reg.deleteValue(bad, "v").ok()) << bad;
    EXPECT_FALSE(reg.deleteKey(bad).ok()) << bad;
  }
  EXPECT_FALSE(fs::exists(file("registry"))) << "nothing was written";
  EXPECT_FALSE(fs::exists(file("x.json")));
}

TEST_F(FileStore, KeysGoWithTheFoldersTheyLeaveEmpty) {
  ASSERT_OK(reg.set(kProductKey, {{"DeviceID", std::string("1")}}, true));
  ASSERT_OK(reg.set(kUninstallKey, {{"DisplayName", std::string("x")}}, true));
  ASSERT_OK(reg.deleteKey(kUninstallKey));
  EXPECT_FALSE(fs::exists(file("registry/SOFTWARE/Microsoft")));
  EXPECT_TRUE(fs::exists(fileOf(kProductKey)));

  // The last value of a key takes the key with it; one of several does not.
  ASSERT_OK(reg.setNumber(kPolicyKey, "A", 1));
  ASSERT_OK(reg.setNumber(kPolicyKey, "B", 2));
  ASSERT_OK(reg.deleteValue(kPolicyKey, "A"));
  EXPECT_TRUE(reg.keyExists(kPolicyKey).value());
  ASSERT_OK(reg.deleteValue(kPolicyKey, "B"));
  EXPECT_FALSE(reg.keyExists(kPolicyKey).value());
  EXPECT_FALSE(fs::exists(file("registry/SOFTWARE/Microsoft")));
  // Missing keys, values and folders are no error.
  ASSERT_OK(reg.deleteValue(kPolicyKey, "B"));

  ASSERT_OK(reg.deleteKey(kProductKey));
  ASSERT_OK(reg.deleteKey(kProductKey)) << "a missing key is no error";
  EXPECT_FALSE(fs::exists(file("registry")));
  EXPECT_TRUE(fs::exists(dir));

  // A root written with a slash at its end stops the removal just as well.
  FileRegistry slashed(dir + "/registry/");
  ASSERT_OK(slashed.setNumber(kPolicyKey, "A", 1));
  ASSERT_OK(slashed.deleteValue(kPolicyKey, "A"));
  EXPECT_FALSE(fs::exists(file("registry")));
  EXPECT_TRUE(fs::exists(dir));
}

TEST(RegistryDir, AnAbsoluteSettingOrTheDefault) {
  const char* old = std::getenv("ZEVRIN_REGISTRY_DIR");
  std::string saved = old ? old : "";
  struct {
    const char* value;
    const char* dir;
  } cases[] = {
      {nullptr, "/var/lib/zevrin-agent/registry"},
      {"", "/var/lib/zevrin-agent/registry"},
      {"relative/dir", "/var/lib/zevrin-agent/registry"},
      {"/srv/reg/", "/srv/reg/"},
      {"/srv/./reg", "/srv/reg"},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("ZEVRIN_REGISTRY_DIR", c.value, 1);
    else
      ::unsetenv("ZEVRIN_REGISTRY_DIR");
    EXPECT_EQ(registryDir(), c.dir) << (c.value ? c.value : "(unset)");
  }
  if (old)
    ::setenv("ZEVRIN_REGISTRY_DIR", saved.c_str(), 1);
  else
    ::unsetenv("ZEVRIN_REGISTRY_DIR");
}

}  // namespace
}  // namespace zevrin::registry
