// zevrin-package: builds what a release needs. Makes Ed25519 key pairs,
// signs release manifests of program files, and writes installer packages:
// a program with its setup record, unsigned after the program or signed
// inside a PE image's certificate table.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/strings.h"
#include "release/crypto.h"
#include "release/manifest.h"
#include "release/package.h"
#include "release/setup_config.h"
#include "release/signing.h"

namespace zevrin {
namespace {

// Printed with fputs or as a %s argument, never as the format itself, so a percent sign in it
// needs no escaping.
constexpr const char* kUsage =
    "zevrin-package: ključevi, potpisani manifesti i instalacijski paketi\n"
    "\n"
    "  zevrin-package keygen [-private DATOTEKA] [-raw]\n"
    "      novi par ključeva Ed25519; javni ključ (base64) ide na izlaz, privatni u\n"
    "      DATOTEKU (PEM, s -raw 32 bajta) ili, bez -private, na izlaz prije javnog\n"
    "  zevrin-package pubkey -private DATOTEKA\n"
    "      javni ključ (base64) privatnog ključa\n"
    "  zevrin-package manifest -private DATOTEKA -version V -program PROGRAM\n"
    "                          [-file NAZIV] [-out DATOTEKA]\n"
    "      potpisani manifest izdanja programa\n"
    "  zevrin-package setup -program PROGRAM -out PAKET [-signed] [-server URL]\n"
    "                       [-enroll-key K] [-password P] [-mode quick] [-company NAZIV]\n"
    "                       [-manifest DATOTEKA]\n"
    "      program sa zapisom instalacije: iza programa (ZVNSETUP) ili, sa -signed,\n"
    "      u tablici potpisa PE programa (ZVNSIGN1)\n"
    "\n"
    "Privatni ključ je PEM (PKCS #8, kao iz \"openssl genpkey -algorithm ed25519\")\n"
    "ili datoteka od točno 32 bajta.\n";

// Parses the flags of a command; false (with the usage printed) on an error.
bool parseFlags(FlagSet& fs, const std::vector<std::string>& args, int& exitCode) {
  switch (fs.parse(args)) {
    case FlagSet::Outcome::Ok:
      // No command takes positional arguments, so a leftover one leaves the switch for the same
      // usage text and exit code 2 as a bad flag.
      if (fs.rest().empty()) return true;
      std::fprintf(stderr, "zevrin-package: višak argumenata: %s\n", fs.rest()[0].c_str());
      break;
    case FlagSet::Outcome::Help:
      // Help that was asked for is normal output with code 0, but the result is still false so
      // that the command stops before doing any work.
      std::fputs(fs.usage().c_str(), stdout);
      exitCode = 0;
      return false;
    case FlagSet::Outcome::Error:
      std::fprintf(stderr, "zevrin-package: %s\n", fs.message().c_str());
      break;
  }
  std::fputs(fs.usage().c_str(), stderr);
  exitCode = 2;
  return false;
}

// An empty value counts as missing: the flags checked here default to an empty string, so -version
// "" is refused just like no -version at all.
Error require(const std::string& value, const char* flag) {
  if (value.empty()) return Error::make(sprintf("nedostaje -%s", flag));
  return {};
}

// The mode is set by chmod because, unlike a mode given on creation, it is not reduced by the
// umask. If chmod fails, the caller gets an error although the content is already written.
Error writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  if (Error e = writeFileAtomic(path, bytes); !e.ok()) return e;
  if (::chmod(path.c_str(), mode) != 0)
    return Error::make(sprintf("chmod %s: %s", path.c_str(), sysErrorText(errno).c_str()));
  return {};
}

Result<release::KeyPair> loadKey(const std::string& path) {
  // Checked first, so that a forgotten flag is reported by its name and not as a file that cannot
  // be read.
  if (Error e = require(path, "private"); !e.ok()) return e;
  auto bytes = readFile(path);
  if (!bytes.ok()) return bytes.error();
  auto key = release::parsePrivateKey(*bytes);
  // parsePrivateKey sees only the bytes, so the path is added to its error here.
  if (!key.ok()) return Error::wrap(path, key.error());
  return key;
}

Error keygen(const std::vector<std::string>& args, int& exitCode) {
  std::string privatePath;
  bool raw = false;
  FlagSet fs("zevrin-package keygen");
  fs.text(&privatePath, "private", "", "datoteka za privatni ključ (prazno: na izlaz)");
  fs.boolean(&raw, "raw", false, "privatni ključ kao 32 bajta umjesto PEM-a");
  // An empty Error is not success here: parseFlags has already printed its message and set
  // exitCode, which run returns. The other commands do the same.
  if (!parseFlags(fs, args, exitCode)) return {};
  auto key = release::generateKeyPair();
  if (!key.ok()) return key.error();
  // The PEM is made even with -raw, so a key that cannot be encoded ends the command before
  // anything is written or printed.
  auto pem = release::privateKeyPem(*key);
  if (!pem.ok()) return pem.error();
  if (privatePath.empty()) {
    // The raw form is 32 binary bytes, which would not mix with the text on standard output, so it
    // needs a file.
    if (raw) return Error::make("-raw traži -private");
    std::fputs(pem->c_str(), stdout);
  } else if (Error e = writeFile(privatePath, raw ? key->seed : *pem, 0600); !e.ok()) {
    return e;
  }
  // Comes last, so a public key is printed only after its private key has been printed or saved;
  // with -private it is the only line on standard output.
  std::printf("%s\n", release::base64Encode(key->publicKey).c_str());
  return {};
}

Error pubkey(const std::vector<std::string>& args, int& exitCode) {
  std::string privatePath;
  FlagSet fs("zevrin-package pubkey");
  fs.text(&privatePath, "private", "", "datoteka privatnog ključa (PEM ili 32 bajta)");
  if (!parseFlags(fs, args, exitCode)) return {};
  auto key = loadKey(privatePath);
  if (!key.ok()) return key.error();
  std::printf("%s\n", release::base64Encode(key->publicKey).c_str());
  return {};
}

Error manifest(const std::vector<std::string>& args, int& exitCode) {
  std::string privatePath, version, programPath, fileName, out;
  FlagSet fs("zevrin-package manifest");
  fs.text(&privatePath, "private", "", "datoteka privatnog ključa (PEM ili 32 bajta)");
  fs.text(&version, "version", "", "verzija izdanja, npr. 0.6.6");
  fs.text(&programPath, "program", "", "programska datoteka izdanja");
  fs.text(&fileName, "file", "", "naziv datoteke na serveru (zadano: naziv programa)");
  fs.text(&out, "out", "", "datoteka manifesta (prazno: na izlaz)");
  if (!parseFlags(fs, args, exitCode)) return {};
  // Both required flags are checked before any file is read; loadKey checks -private itself.
  if (Error e = json::first(require(version, "version"), require(programPath, "program")); !e.ok())
    return e;
  auto key = loadKey(privatePath);
  if (!key.ok()) return key.error();
  auto program = readFile(programPath);
  if (!program.ok()) return program.error();
  // Only the last part of the path is used: build/out/agent.exe gives agent.exe. An explicit -file
  // overrides it.
  if (fileName.empty()) fileName = std::filesystem::path(programPath).filename().string();
  auto m = release::signProgram(*key, version, *program, fileName);
  if (!m.ok()) return m.error();
  std::string text = release::encodeManifest(*m) + "\n";
  if (out.empty()) {
    std::fputs(text.c_str(), stdout);
    return {};
  }
  // 0644 lets every user read the manifest, unlike the 0600 that keygen gives a private key.
  return writeFile(out, text, 0644);
}

Error setup(const std::vector<std::string>& args, int& exitCode) {
  std::string programPath, out, manifestPath;
  bool isSigned = false;
  // The flags below write straight into the fields of cfg, so an option left out reaches the
  // package as an empty string.
  release::SetupConfig cfg;
  FlagSet fs("zevrin-package setup");
  fs.text(&programPath, "program", "", "program (sa -signed: potpisani PE program)");
  fs.text(&out, "out", "", "datoteka paketa");
  fs.boolean(&isSigned, "signed", false, "zapis u tablici potpisa PE programa (ZVNSIGN1)");
  fs.text(&cfg.Server, "server", "", "adresa servera (ws:// ili wss://)");
  fs.text(&cfg.EnrollKey, "enroll-key", "", "ključ tvrtke za upravljane uređaje");
  fs.text(&cfg.Password, "password", "", "fiksna lozinka");
  fs.text(&cfg.Mode, "mode", "", "\"quick\": jednokratna pomoć; inače instalacija");
  fs.text(&cfg.Company, "company", "", "naziv tvrtke u prozorima jednokratne pomoći");
  fs.text(&manifestPath, "manifest", "", "potpisani manifest programa (iz naredbe manifest)");
  if (!parseFlags(fs, args, exitCode)) return {};
  if (Error e = json::first(require(programPath, "program"), require(out, "out")); !e.ok())
    return e;
  auto program = readFile(programPath);
  if (!program.ok()) return program.error();
  // Without -manifest, cfg.Manifest keeps its default value and no comparison with the program is
  // made.
  if (!manifestPath.empty()) {
    auto text = readFile(manifestPath);
    if (!text.ok()) return text.error();
    auto m = release::decodeManifest(*text);
    if (!m.ok()) return Error::wrap(manifestPath, m.error());
    // A package whose program does not match its manifest would be refused
    // by every installation.
    if (m->Size != static_cast<int64_t>(program->size()) ||
        !equalFold(m->SHA256, release::sha256Hex(*program)))
      return Error::make(manifestPath + ": manifest ne odgovara programu " + programPath);
    // Reached only when both size and SHA-256 match the program just read; the hash is compared
    // without regard to letter case, so AB12 equals ab12.
    cfg.Manifest = *m;
  }
  // Both functions get the whole program in memory and return the package as new bytes.
  // Authenticode leaves the certificate table out of its hash, which is why a signed program can
  // carry the record there.
  auto package =
      isSigned ? release::embedSignedSetup(*program, cfg) : release::appendSetup(*program, cfg);
  if (!package.ok()) return Error::wrap(programPath, package.error());
  struct stat st {};
  // The package is itself a program, so it takes over the permissions of the input. The mask drops
  // the file type: 0100755 becomes 0755. If stat fails, 0755 keeps the package executable.
  mode_t mode = ::stat(programPath.c_str(), &st) == 0 ? st.st_mode & 07777 : 0755;
  return writeFile(out, *package, mode);
}

// Exit codes: 0 for success or requested help, 1 for a command that returned an error, 2 for wrong
// usage. A command reports failures through its Error and uses exitCode only when parseFlags stops
// it.
int run(const std::vector<std::string>& args) {
  // The empty check must stay first, as it guards args[0]. No arguments is wrong usage, so the
  // text goes to standard error with code 2; asked for, it goes to standard output with 0.
  if (args.empty() || args[0] == "-h" || args[0] == "-help" || args[0] == "--help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  int exitCode = 0;
  Error err;
  if (args[0] == "keygen")
    err = keygen(rest, exitCode);
  else if (args[0] == "pubkey")
    err = pubkey(rest, exitCode);
  else if (args[0] == "manifest")
    err = manifest(rest, exitCode);
  else if (args[0] == "setup")
    err = setup(rest, exitCode);
  else {
    std::fprintf(stderr, "zevrin-package: nepoznata naredba %s\n\n%s", quote(args[0]).c_str(),
                 kUsage);
    return 2;
  }
  // An error takes precedence over exitCode, which is still 0 when a command fails after its flags
  // were parsed.
  if (!err.ok()) {
    std::fprintf(stderr, "zevrin-package: %s\n", err.text().c_str());
    return 1;
  }
  return exitCode;
}

}  // namespace
}  // namespace zevrin

int main(int argc, char** argv) {
  // argv + 1 skips the program's name, so args[0] in run is the command.
  return zevrin::run(std::vector<std::string>(argv + 1, argv + argc));
}
