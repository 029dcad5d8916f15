#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "pe_image.h"
#include "release/default_start.h"
#include "release/own_exe.h"
#include "release/package.h"
#include "release/setup_record.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"

using namespace zevrin;
using namespace zevrin::release;
namespace fs = std::filesystem;

namespace {

class ProgramFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir = tmp.path(); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    EXPECT_OK(writeFileAtomic(path, bytes));
    return path;
  }
  testsupport::TempDir tmp{"release"};
  std::string dir;
  const std::string program = std::string(
                                  "\x7f"
                                  "ELF",
                                  4) +
                              std::string(2000, 'p');
};

TEST_F(ProgramFiles, OwnSetupOfThisProgramIsNoneWithItsPath) {
  OwnSetup own = ownSetup();
  EXPECT_FALSE(own.setup.has_value());
  EXPECT_EQ(own.path, fs::read_symlink("/proc/self/exe").string());
  auto path = ownExePath();
  ASSERT_OK(path);
  EXPECT_EQ(*path, own.path);
  auto whole = readOwnExe();
  ASSERT_OK(whole);
  EXPECT_FALSE(whole->setup.has_value());
  EXPECT_EQ(whole->program.size(), fs::file_size(own.path));
}

TEST_F(ProgramFiles, ReadsRecordsAndProgramBytesFromFiles) {
  SetupConfig cfg;
  cfg.Server = "wss://podrska.example.hr";
  cfg.Mode = "quick";
  const std::string packaged = write("paket", *appendSetup(program, cfg));
  const std::string plain = write("program", program);
  const std::string broken =
      write("pokvaren", program + "{x" + std::string("\2\0\0\0", 4) + "ZVNSETUP");
  release_test::PeImage img = release_test::makeSignedPE();
  std::string badSigned = *embedSignedSetup(img.bytes, cfg);
  badSigned.insert(img.tableOffset, 8, '\0');  // the table no longer ends at the end of the file
  const std::string misplaced = write("potpisan", badSigned);
  const std::string missing = dir + "/nema";

  OwnSetup own = ownSetupAt(packaged);
  ASSERT_TRUE(own.setup.has_value());
  EXPECT_EQ(*own.setup, cfg);
  EXPECT_EQ(own.path, packaged);
  auto exe = readOwnExeAt(packaged);
  ASSERT_OK(exe);
  EXPECT_EQ(exe->program, program);
  EXPECT_EQ(exe->setup, cfg);

  for (const std::string& path : {plain, broken, missing}) {
    OwnSetup none = ownSetupAt(path);
    EXPECT_FALSE(none.setup.has_value()) << path;
    EXPECT_EQ(none.path, path);
  }
  auto whole = readOwnExeAt(plain);
  ASSERT_OK(whole);
  EXPECT_EQ(whole->program, program);
  EXPECT_FALSE(whole->setup.has_value());

  auto undecodable = readOwnExeAt(broken);
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().text(), "konfiguracija instalacije: neispravan JSON");
  auto placement = readOwnExeAt(misplaced);
  ASSERT_FALSE(placement.ok());
  EXPECT_TRUE(placement.error().is(errBadSignedSetup()));
  auto absent = readOwnExeAt(missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().text(), missing + ": No such file or directory");
}

TEST(DefaultStart, DecidesFromTheRecordThenFromTheFolder) {
  const std::string installDir = "/opt/ZevrinAgent";
  auto isInstallDir = [&](const std::string& d) { return d == installDir; };
  SetupConfig quick, install, upper;
  quick.Mode = "quick";
  install.Server = "wss://x";
  upper.Mode = "Quick";
  struct Case {
    const char* name;
    OwnSetup own;
    DefaultStart want;
  };
  for (const Case& c : std::vector<Case>{
           {"one-time package", {quick, "/home/ana/Preuzimanja/pomoc"}, DefaultStart::Quick},
           {"installer package", {install, "/tmp/instalacija"}, DefaultStart::Install},
           {"mode is case-sensitive", {upper, "/tmp/x"}, DefaultStart::Install},
           {"a package in the install folder still installs",
            {install, installDir + "/zevrin-agent"},
            DefaultStart::Install},
           {"installed program",
            {std::nullopt, installDir + "/zevrin-agent"},
            DefaultStart::Status},
           {"program elsewhere", {std::nullopt, "/home/ana/zevrin-agent"}, DefaultStart::Portable},
           {"a file below the install folder",
            {std::nullopt, installDir + "/data/zevrin-agent"},
            DefaultStart::Portable},
           {"no path", {std::nullopt, ""}, DefaultStart::Portable},
       })
    EXPECT_EQ(chooseDefaultStart(c.own, isInstallDir), c.want) << c.name;
}

}  // namespace
