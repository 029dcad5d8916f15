#include "install/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <thread>

#include "agent/identity.h"
#include "agent/server_address.h"
#include "agent/version.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/strings.h"
#include "install/entries.h"
#include "install/layout.h"
#include "install/system_ops.h"
#include "local/pipe_names.h"
#include "local/sas_service.h"
#include "release/check_signed.h"
#include "release/own_exe.h"

namespace zevrin::install {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopTimeout = 30s;
constexpr int kIdPolls = 40;
constexpr auto kIdPoll = 500ms;

// Parses a command's flags; help and errors are the command's error.
Error parseFlags(FlagSet& fs, const std::vector<std::string>& args) {
  switch (fs.parse(args)) {
    case FlagSet::Outcome::Ok:
      if (!fs.rest().empty()) return Error::make("višak argumenata: " + fs.rest()[0]);
      return {};
    case FlagSet::Outcome::Help:
      return Error::make(fs.usage());
    case FlagSet::Outcome::Error:
      break;
  }
  return Error::make(fs.message());
}

std::vector<std::string> withElevated(const char* role, const std::vector<std::string>& args) {
  std::vector<std::string> out = {role};
  out.insert(out.end(), args.begin(), args.end());
  out.push_back("-elevated");
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

std::string idOf(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return "";
  auto cfg = decodeConfig(*text);
  return cfg.ok() ? cfg->ID : "";
}

// Puts the program bytes in place of the installed program; the one before
// comes back when that fails.
Error copyProgram(const std::string& program) {
  const std::string exe = installedExe();
  const std::string old = exe + ".old";
  ::unlink(old.c_str());
  struct stat st {};
  const bool had = ::lstat(exe.c_str(), &st) == 0;
  if (had) {
    if (Error e = renameRetry(exe, old); !e.ok()) return Error::wrap("stara verzija je zauzeta", e);
  }
  if (Error e = writeFileAtomic(exe, program, 0755); !e.ok()) {
    if (had) renameRetry(old, exe).ignore();  // the previous program, as it was
    return Error::wrap("kopiranje", e);
  }
  ::unlink(old.c_str());
  return {};
}

// The identity file of the installation: ID and secret stay while the
// server stays; another server means a new enrolment.
Error writeIdentity(const std::string& server, const std::string& enrollKey,
                    const std::string& password) {
  const std::string path = installedConfig();
  agentConfig cfg;
  if (auto text = readFile(path); text.ok()) {
    if (auto old = decodeConfig(*text); old.ok()) cfg = *old;
  }
  if (cfg.Server != server) cfg = agentConfig{};
  cfg.Server = server;
  cfg.EnrollKey = enrollKey;
  if (!password.empty()) cfg.Password = password;
  return writeFileAtomic(path, encodeConfig(cfg), 0600);
}

// The folder with its parents, and mode on it also when it was there.
Error makeDirWithMode(const std::string& dir, unsigned mode) {
  if (Error e = makeDirs(dir, mode); !e.ok()) return e;
  if (::chmod(dir.c_str(), mode) != 0) return sysError(dir, errno);
  return {};
}

// The sockets of the installation go with it (those of a one-time instance
// stay), and their folder when nothing else is left in it.
void removeSockets() {
  for (const std::string& p : {local::statusPipePath(false), local::servicePipePath(false)}) {
    ::unlink(p.c_str());
    ::unlink((p + ".lock").c_str());
  }
  ::rmdir(local::runDir().c_str());
}

// The question of a command could not be put to anybody: what is
// "instalacija nije potvrđena" or "uklanjanje nije potvrđeno".
Error errNotConfirmed(const char* what) {
  return Error::make(std::string(what) +
                     ": nema prozora ni terminala za pitanje (bez pitanja: -silent)");
}

bool runsFromInstallDir() {
  auto self = release::ownExePath();
  return self.ok() && samePath(fs::path(*self).parent_path().string(), installDir());
}

}  // namespace

Error cmdInstall(const std::vector<std::string>& args, CommandEnv& env) {
  std::string server, enrollKey, password;
  bool silent = false, elevated = false;
  FlagSet fs("install");
  fs.text(&server, "server", "",
          "adresa servera, npr. ws://192.168.1.10:8080 ili wss://podrska.example.hr");
  fs.text(&enrollKey, "enroll-key", "", "ključ tvrtke (upravljani uređaj)");
  fs.text(&password, "password", "",
          "fiksna lozinka za spajanje ID + lozinka (prazno = isključeno)");
  fs.boolean(&silent, "silent", false, "bez prozora s porukama (masovna instalacija)");
  fs.boolean(&elevated, "elevated", false, "interno: već pokrenuto preko UAC-a");
  if (Error e = parseFlags(fs, args); !e.ok()) return e;

  if (elevated && !env.io.consoleReady) env.io.guiMessages = true;
  if (silent) env.io.guiMessages = false;
  if (enrollKey.empty()) {
    if (const char* k = std::getenv("ZEVRIN_INSTALL_ENROLL")) enrollKey = k;
  }
  auto own = release::readOwnExe();
  if (!own.ok()) return own.error();
  if (own->setup) {
    if (server.empty()) server = own->setup->Server;
    if (enrollKey.empty()) enrollKey = own->setup->EnrollKey;
    if (password.empty()) password = own->setup->Password;
  }
  if (server.empty())
    return Error::make("nedostaje -server (ili pokrenite instalaciju preuzetu s admin stranice)");
  const std::string normalized = normalizeServer(server);
  // The package's question, after its signature is checked: Yes goes on,
  // No ends the command without error or changes, and nobody to ask (no
  // display, no terminal) is no Yes either: nothing is installed, and the
  // error says how to install without a question.
  bool declined = false;
  auto confirm = [&]() -> Error {
    if (!own->setup) return {};
    if (Error e = release::checkSigned(own->program, own->setup->Manifest); !e.ok()) return e;
    if (!env.io.guiMessages || silent) return {};
    std::string q = std::string("Instalirati Zevrin agent ") + kVersion +
                    "?\n\nServer: " + normalized +
                    "\n\nTehničari spojeni na ovaj server moći će upravljati ovim računalom.";
    switch (askYesNo(env.io, q)) {
      case Answer::Yes:
        return {};
      case Answer::No:
        declined = true;
        return {};
      case Answer::NotAsked:
        break;
    }
    return errNotConfirmed("instalacija nije potvrđena");
  };
  if (!isElevated()) {
    if (elevated) return Error::make("instalacija treba administratorska prava");
    // The copy that pkexec starts has neither this desktop nor a missing
    // console, so it would not ask: the question is asked here, before the
    // rights are asked for.
    if (Error e = confirm(); !e.ok() || declined) return e;
    return relaunchElevated(withElevated("install", args));
  }
  if (Error e = confirm(); !e.ok() || declined) return e;
  logf("Instaliram Zevrin agent %s u %s", kVersion, installDir().c_str());
  if (Error e = stopService(*env.services, kStopTimeout); !e.ok()) return e;
  if (Error e = makeDirWithMode(installDir(), 0755); !e.ok()) return e;
  auto self = release::ownExePath();
  if (!self.ok() || !samePath(*self, installedExe())) {
    if (Error e = copyProgram(own->program); !e.ok()) return e;
  }
  if (isLink(dataDir()))
    return Error::make(dataDir() + " je poveznica (reparse point) – ne instaliram");
  if (Error e = makeDirWithMode(logsDir(), 0700); !e.ok()) return e;
  if (Error e = secureDir(dataDir()); !e.ok()) return Error::wrap("prava na " + dataDir(), e);
  if (Error e = writeIdentity(normalized, enrollKey, password); !e.ok()) return e;
  ServiceSpec spec{kDisplayName, kDescription, installedExe(), "service"};
  if (Error e = env.services->install(spec); !e.ok()) return e;
  if (Error e = writeUninstallEntry(*env.registry); !e.ok())
    logf("Zapis u Programi i značajke: %s", e.text().c_str());
  if (Error e = env.services->start(); !e.ok()) return e;

  std::string id = idOf(installedConfig());
  for (int i = 0; i < kIdPolls && id.empty(); ++i) {
    std::this_thread::sleep_for(kIdPoll);
    id = idOf(installedConfig());
  }
  std::string text =
      std::string("Zevrin agent ") + kVersion + " je instaliran i radi kao Windows servis.\n\n";
  if (!id.empty())
    text += "ID računala: " + formatID(id) + "\n";
  else
    text += "Agent se još nije spojio na server (" + normalized +
            ").\nID će se pojaviti u admin panelu kad se spoji.\n";
  if (!silent)
    report(env.io, text);
  else if (env.io.out)
    *env.io.out << replaceAll(text, "\n\n", "\n") << std::flush;
  return {};
}

Error cmdUninstall(const std::vector<std::string>& args, CommandEnv& env) {
  bool silent = false, elevated = false;
  FlagSet fs("uninstall");
  fs.boolean(&silent, "silent", false, "bez pitanja i poruka");
  fs.boolean(&elevated, "elevated", false, "interno");
  if (Error e = parseFlags(fs, args); !e.ok()) return e;
  if (elevated && !env.io.consoleReady) env.io.guiMessages = true;
  if (!isElevated()) {
    if (elevated) return Error::make("uklanjanje treba administratorska prava");
    return relaunchElevated(withElevated("uninstall", args));
  }
  if (!silent && env.io.guiMessages) {
    // As at install, nobody to ask changes nothing.
    switch (askYesNo(env.io,
                     "Ukloniti Zevrin agent s ovog računala?\nTehničari se više neće moći "
                     "spojiti.")) {
      case Answer::Yes:
        break;
      case Answer::No:
        return {};
      case Answer::NotAsked:
        return errNotConfirmed("uklanjanje nije potvrđeno");
    }
  }
  if (Error e = stopService(*env.services, kStopTimeout); !e.ok()) logf("%s", e.text().c_str());
  if (Error e = env.services->remove(); !e.ok()) logf("Brisanje servisa: %s", e.text().c_str());
  // The policy's mark lives in the product key: before that goes.
  local::removeSASPolicy(*env.registry);
  env.registry->deleteKey(registry::kUninstallKey).ignore();  // nothing to do about a failure
  env.registry->deleteKey(registry::kProductKey).ignore();
  removeSockets();
  std::error_code ec;
  fs::remove_all(dataDir(), ec);
  if (ec) logf("Brisanje %s: %s", dataDir().c_str(), ec.message().c_str());
  if (!silent) report(env.io, "Zevrin agent je uklonjen s ovog računala.");
  if (runsFromInstallDir()) {
    // This program is still running from there: the folder goes once it has ended.
    if (Error e = removeFolderLater(installDir()); !e.ok())
      logf("Brisanje %s: %s", installDir().c_str(), e.text().c_str());
  } else {
    fs::remove_all(installDir(), ec);
    if (ec) logf("Brisanje %s: %s", installDir().c_str(), ec.message().c_str());
  }
  return {};
}

std::string statusText(const registry::Values& agentKey, const std::string& state) {
  const std::string id = registry::textValue(agentKey, "DeviceID");
  const std::string server = registry::textValue(agentKey, "Server");
  const std::string version = registry::textValue(agentKey, "Version");
  std::string t = "Zevrin agent – udaljena podrška\n\n";
  t += id.empty() ? "ID računala: još nije dodijeljen\n" : "ID računala: " + formatID(id) + "\n";
  t += "Servis: " + state + "\n";
  if (!server.empty()) t += "Server: " + server + "\n";
  if (!version.empty()) t += "Verzija: " + version + "\n";
  return t;
}

Error cmdStatus(CommandEnv& env) {
  auto key = env.registry->values(registry::kProductKey);
  registry::Values values = key.ok() ? *key : registry::Values{};
  report(env.io, statusText(values, serviceState(*env.services)));
  return {};
}

}  // namespace zevrin::install
