#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/strings.h"
#include "pe_image.h"
#include "release/check_signed.h"
#include "release/crypto.h"
#include "release/le_bytes.h"
#include "release/manifest.h"
#include "release/own_exe.h"
#include "release/pe.h"
#include "release/signing.h"
#include "support/expect_ok.h"
#include "support/temp_dir.h"

using namespace zevrin;
using namespace zevrin::release;
namespace fs = std::filesystem;

namespace {

struct Finished {
  int exitCode = -1;
  std::string out, err;
};

// Runs a program with a limit of 60 s; its output goes through files.
Finished run(const std::vector<std::string>& argv, const std::string& dir) {
  const std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  Finished r;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << argv[0] << " did not end within 60 s";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readFile(outPath).value();
  r.err = readFile(errPath).value();
  return r;
}

// The "key=value" lines of the probe.
std::map<std::string, std::string> lines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

class PackageTool : public ::testing::Test {
 protected:
  void SetUp() override { dir = tmp.path(); }
  Finished tool(std::vector<std::string> args) {
    args.insert(args.begin(), PACKAGE_TOOL);
    return run(args, dir);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // A new key pair through the tool: the private key file and the public key text.
  std::pair<std::string, std::string> keygen(const std::string& name, bool raw) {
    std::vector<std::string> args = {"keygen", "-private", path(name)};
    if (raw) args.push_back("-raw");
    Finished r = tool(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return {path(name), trimSpace(r.out)};
  }
  testsupport::TempDir tmp{"package"};
  std::string dir;
};

TEST_F(PackageTool, KeyPairsInEveryKeyFileForm) {
  auto [pemPath, pemPublic] = keygen("release.pem", false);
  auto [seedPath, seedPublic] = keygen("release.key", true);
  EXPECT_EQ(pemPublic.size(), 44u);
  EXPECT_NE(pemPublic, seedPublic);
  EXPECT_EQ(fs::status(pemPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto pem = readFile(pemPath);
  ASSERT_OK(pem);
  EXPECT_TRUE(startsWith(*pem, "-----BEGIN PRIVATE KEY-----\n")) << *pem;
  EXPECT_EQ(fs::file_size(seedPath), 32u);
  for (auto [file, pub] : {std::pair{pemPath, pemPublic}, std::pair{seedPath, seedPublic}}) {
    Finished r = tool({"pubkey", "-private", file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, pub + "\n");
    auto parsed = parsePrivateKey(*readFile(file));
    ASSERT_OK(parsed);
    EXPECT_EQ(base64Encode(parsed->publicKey), pub);
  }

  // Without a file the private key comes first on the output.
  Finished printed = tool({"keygen"});
  ASSERT_EQ(printed.exitCode, 0) << printed.err;
  size_t end = printed.out.find("-----END PRIVATE KEY-----\n");
  ASSERT_NE(end, std::string::npos) << printed.out;
  end += std::string("-----END PRIVATE KEY-----\n").size();
  auto parsed = parsePrivateKey(printed.out.substr(0, end));
  ASSERT_OK(parsed);
  EXPECT_EQ(base64Encode(parsed->publicKey) + "\n", printed.out.substr(end));

  // A key made by OpenSSL's own tool signs too.
  const std::string opensslKey = path("openssl.pem");
  ASSERT_EQ(run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", opensslKey}, dir)
                .exitCode,
            0);
  Finished fromOpenssl = tool({"pubkey", "-private", opensslKey});
  EXPECT_EQ(fromOpenssl.exitCode, 0) << fromOpenssl.err;
  EXPECT_EQ(trimSpace(fromOpenssl.out).size(), 44u);
}

TEST_F(PackageTool, ElfPackageReadsItsOwnRecordAndSignedProgram) {
  auto [key, pub] = keygen("release.key", true);
  const std::string program = path("zevrin-agent");
  fs::copy_file(SETUP_PROBE, program);
  Finished m = tool({"manifest", "-private", key, "-version", "0.6.7", "-program", program, "-out",
                     path("latest.json")});
  ASSERT_EQ(m.exitCode, 0) << m.err;
  auto manifest = decodeManifest(*readFile(path("latest.json")));
  ASSERT_OK(manifest);
  EXPECT_EQ(manifest->File, "zevrin-agent");
  EXPECT_OK(verify(pub, *manifest));

  const std::string package = path("pomoc");
  Finished s =
      tool({"setup", "-program", program, "-out", package, "-server", "wss://podrska.example.hr",
            "-mode", "quick", "-company", "Tvrtka & kći", "-manifest", path("latest.json")});
  ASSERT_EQ(s.exitCode, 0) << s.err;
  EXPECT_EQ(fs::status(package).permissions(), fs::status(program).permissions());

  // The packaged program still runs and finds its record and its released bytes.
  Finished probe = run({package, pub}, dir);
  ASSERT_EQ(probe.exitCode, 0) << probe.out << probe.err;
  auto got = lines(probe.out);
  EXPECT_EQ(got["path"], package);
  EXPECT_EQ(got["setup"],
            R"({"server":"wss://podrska.example.hr","mode":"quick","company":"Tvrtka \u0026 kći",)"
            R"("manifest":)" +
                encodeManifest(*manifest) + "}");
  EXPECT_EQ(got["program"], sprintf("%zu %s", static_cast<size_t>(fs::file_size(program)),
                                    sha256Hex(*readFile(program)).c_str()));
  EXPECT_EQ(got["signed"], "ok");
  Finished otherKey = run({package, base64Encode(generateKeyPair()->publicKey)}, dir);
  EXPECT_EQ(lines(otherKey.out)["signed"], "potpis ažuriranja nije ispravan");

  // The plain program has no record and is whole.
  Finished plain = run({program}, dir);
  EXPECT_EQ(lines(plain.out)["setup"], "none");
}

TEST_F(PackageTool, SignedPePackageRestoresTheReleasedImage) {
  auto [key, pub] = keygen("release.pem", false);
  for (bool plus : {false, true}) {
    const release_test::PeImage img = release_test::makeSignedPE({.pe32plus = plus});
    const std::string exe = path("zevrin-agent.exe");
    ASSERT_OK(writeFileAtomic(exe, img.bytes));
    Finished m = tool({"manifest", "-private", key, "-version", "0.6.7", "-program", exe, "-file",
                       "zevrin-agent-0.6.7.exe", "-out", path("m.json")});
    ASSERT_EQ(m.exitCode, 0) << m.err;
    const std::string package = path("instalacija.exe");
    Finished s = tool({"setup", "-signed", "-program", exe, "-out", package, "-server", "wss://x",
                       "-enroll-key", "k-1", "-password", "tajna", "-manifest", path("m.json")});
    ASSERT_EQ(s.exitCode, 0) << s.err;

    std::string bytes = *readFile(package);
    auto pe = parsePE(bytes);
    ASSERT_TRUE(pe.has_value());
    EXPECT_EQ(uint64_t{pe->tableOffset} + pe->tableSize, bytes.size());
    EXPECT_EQ(pe->tableSize % 8, 0u);
    EXPECT_EQ(getU32(bytes, pe->tableOffset), pe->tableSize);
    EXPECT_EQ(getU32(bytes, pe->checksumOffset), peChecksum(bytes, pe->checksumOffset));

    auto own = readOwnExeAt(package);
    ASSERT_OK(own);
    EXPECT_TRUE(own->program == img.bytes);
    ASSERT_TRUE(own->setup.has_value());
    EXPECT_EQ(own->setup->EnrollKey, "k-1");
    EXPECT_EQ(own->setup->Password, "tajna");
    EXPECT_EQ(own->setup->Manifest->File, "zevrin-agent-0.6.7.exe");
    EXPECT_OK(checkSignedWith(pub, own->program, own->setup->Manifest));
  }
}

TEST_F(PackageTool, RefusesWhatWouldMakeABrokenPackage) {
  auto [key, pub] = keygen("release.key", true);
  const std::string elf = path("zevrin-agent");
  fs::copy_file(SETUP_PROBE, elf);
  const std::string other = path("drugi");
  ASSERT_OK(writeFileAtomic(other, "drugi program"));
  ASSERT_EQ(tool({"manifest", "-private", key, "-version", "1", "-program", other, "-out",
                  path("other.json")})
                .exitCode,
            0);
  ASSERT_OK(writeFileAtomic(path("bad.key"), "nije ključ"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* inError;
  };
  for (const Case& c : std::vector<Case>{
           {"signed form on an ELF program",
            {"setup", "-signed", "-program", elf, "-out", path("p"), "-server", "wss://x"},
            1,
            "program nije PE datoteka"},
           {"manifest of another program",
            {"setup", "-program", elf, "-out", path("p"), "-manifest", path("other.json")},
            1,
            "manifest ne odgovara programu"},
           {"record too long",
            {"setup", "-program", elf, "-out", path("p"), "-company", std::string(17000, 'c')},
            1,
            "najviše je 16384"},
           {"private key file of another kind",
            {"manifest", "-private", path("bad.key"), "-version", "1", "-program", elf},
            1,
            "nije privatni ključ"},
           {"missing version", {"manifest", "-private", key, "-program", elf}, 1, "-version"},
           {"unknown command", {"sign"}, 2, "nepoznata naredba"},
           {"unknown flag", {"setup", "-bogus"}, 2, "bogus"},
       }) {
    Finished r = tool(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.inError)) << c.name << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(path("p")));
}

}  // namespace
