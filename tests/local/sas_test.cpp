// The service's Ctrl+Alt+Del: its answer on the service socket, and the
// machine policy in the file-backed registry store, set at the service's
// start and taken back at uninstall only when the agent set it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/files.h"
#include "local/pipe_client.h"
#include "local/pipe_names.h"
#include "local/sas_service.h"
#include "local_fixture.h"
#include "log_capture.h"
#include "registry/linux/file_registry.h"
#include "support/expect_ok.h"

namespace zevrin::local {
namespace {

using registry::kProductKey;
using testing::LogCapture;

class SasPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path();
    reg = std::make_shared<registry::FileRegistry>(dir + "/registry");
  }
  std::optional<uint32_t> value(const char* key, const char* name) {
    auto v = reg->number(key, name);
    EXPECT_OK(v);
    return v.ok() ? *v : std::nullopt;
  }
  testsupport::TempDir tmp;
  std::string dir;
  std::shared_ptr<registry::Registry> reg;
};

TEST_F(SasPolicy, MissingPolicyIsCreatedAndRemovedAtUninstall) {
  LogCapture log;
  ensureSASPolicy(*reg);
  EXPECT_EQ(value(kSasPolicyKey, kSasPolicyValue), 1u);
  EXPECT_EQ(value(kProductKey, kSasPolicySetValue), 1u);
  EXPECT_TRUE(log.has("Omogućen Ctrl+Alt+Del na daljinu (SoftwareSASGeneration=1)")) << log.text();
  // One JSON file per key, indented, below the store's folder.
  auto file =
      readFile(dir + "/registry/SOFTWARE/Microsoft/Windows/CurrentVersion/Policies/System.json");
  ASSERT_OK(file);
  EXPECT_EQ(*file, "{\n  \"SoftwareSASGeneration\": 1\n}\n");

  // A second start finds it set and says nothing.
  LogCapture again;
  ensureSASPolicy(*reg);
  EXPECT_EQ(again.text(), "");

  removeSASPolicy(*reg);
  EXPECT_EQ(value(kSasPolicyKey, kSasPolicyValue), std::nullopt);
}

TEST_F(SasPolicy, AnAdministratorsValueStays) {
  for (uint32_t v : {3u, 0u, 2u}) {
    ASSERT_OK(reg->setNumber(kSasPolicyKey, kSasPolicyValue, v));
    LogCapture log;
    ensureSASPolicy(*reg);
    EXPECT_EQ(value(kSasPolicyKey, kSasPolicyValue), v);
    EXPECT_EQ(value(kProductKey, kSasPolicySetValue), std::nullopt);
    if (v == 3)
      EXPECT_EQ(log.text(), "");
    else
      EXPECT_TRUE(log.has("Ctrl+Alt+Del na daljinu je isključen pravilom SoftwareSASGeneration=" +
                          std::to_string(v) + " (ne mijenjam)"))
          << log.text();
    // Uninstall leaves a value the agent did not create.
    removeSASPolicy(*reg);
    EXPECT_EQ(value(kSasPolicyKey, kSasPolicyValue), v);
  }
}

TEST_F(SasPolicy, StoreFaultsAreLoggedAndKeysStayInsideTheStore) {
  // A policy key that cannot be written: logged, nothing else.
  ASSERT_OK(makeParentDirs(dir + "/registry/SOFTWARE/Microsoft/Windows/CurrentVersion/x"));
  ASSERT_OK(
      writeFileAtomic(dir + "/registry/SOFTWARE/Microsoft/Windows/CurrentVersion/Policies", ""));
  {
    LogCapture log;
    ensureSASPolicy(*reg);
    EXPECT_TRUE(log.has("Pravilo za Ctrl+Alt+Del: ")) << log.text();
    EXPECT_FALSE(reg->keyExists(kProductKey).value());
  }
  // A policy file that cannot be read counts as no value: it is written anew.
  ASSERT_EQ(
      ::unlink((dir + "/registry/SOFTWARE/Microsoft/Windows/CurrentVersion/Policies").c_str()), 0);
  ASSERT_OK(makeParentDirs(dir + "/registry/SOFTWARE/Microsoft/Windows/CurrentVersion/Policies/x"));
  ASSERT_OK(writeFileAtomic(
      dir + "/registry/SOFTWARE/Microsoft/Windows/CurrentVersion/Policies/System.json", "{oops"));
  {
    LogCapture log;
    ensureSASPolicy(*reg);
    EXPECT_TRUE(log.has("Omogućen Ctrl+Alt+Del na daljinu (SoftwareSASGeneration=1)"))
        << log.text();
    EXPECT_EQ(value(kSasPolicyKey, kSasPolicyValue), 1u);
    EXPECT_EQ(value(kProductKey, kSasPolicySetValue), 1u);
  }
  ASSERT_OK(reg->deleteKey(kProductKey));

  for (std::string bad : {"SOFTWARE\\..\\x", "SOFTWARE\\\\x", "a/b", "", "SOFTWARE\\."}) {
    EXPECT_FALSE(reg->setNumber(bad, "v", 1).ok()) << bad;
    EXPECT_FALSE(reg->number(bad, "v").ok()) << bad;
  }
  // Values keep their kind.
  ASSERT_OK(reg->setText(kProductKey, "Version", "0.6.6"));
  EXPECT_FALSE(reg->number(kProductKey, "Version").ok());
  EXPECT_EQ(reg->text(kProductKey, "Version").value(), "0.6.6");
  ASSERT_OK(reg->deleteKey(kProductKey));
  ASSERT_OK(reg->deleteKey(kProductKey));
  EXPECT_FALSE(reg->keyExists(kProductKey).value());
}

TEST(SasService, TheServiceSocketSaysCtrlAltDelIsNotAvailable) {
  testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  ::setenv("ZEVRIN_RUN_DIR", dir.c_str(), 1);
  auto server = serveServicePipe(std::make_shared<SasService>(), false);
  for (int i = 0; i < 200 && !server->serving(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(server->serving());
  LogCapture log;
  auto [resp, err] = queryPipeAt(servicePipePath(false), "sas");
  EXPECT_EQ(err.text(), "sas.dll nije dostupan");
  EXPECT_EQ(resp.Error, "sas.dll nije dostupan");
  EXPECT_FALSE(resp.Sessions) << "the service's answers carry no status";
  EXPECT_FALSE(log.has("Poslan Ctrl+Alt+Del"));
  server->stop();
  ::unsetenv("ZEVRIN_RUN_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zevrin::local
