/*
 * Runs the program from its arguments to its exit code. programMain sends a leading word to the
 * role of that name and arguments that start with a dash to runInteractive. runInteractive and
 * cmdHelper fill the options, from flags or from the installed configuration, and both end in
 * runAgent. That one picks the platform, builds the agent with its dependencies, blocks in the
 * loop until a stop or a fatal refusal, and then stops, joins and releases the agent in that
 * order. The message box setting is shared by the whole process and decides where errors and
 * results appear.
 */
#include "agent/roles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "agent/server_address.h"
#include "agent/status_handler.h"
#include "agent/stop_signals.h"
#include "agent/version.h"
#include "agent/ws_link.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/random.h"
#include "core/strings.h"
#include "install/entries.h"
#include "install/install_roles.h"
#include "install/system_ops.h"
#include "local/linux/logind_sessions.h"
#include "platform/platform.h"
#include "quick/permanent_install.h"
#include "quick/quick_launcher.h"
#include "quick/quick_service.h"
#include "reboot/linux/systemd_rebooter.h"
#include "service/service_main.h"
#include "telemetry/linux/collector.h"
#include "ui/linux/tray_app.h"
#include "ui/message_box.h"

namespace zevrin {

const Error& errRelaunched() {
  return install::errRelaunched();
}

// Pads to the column where the descriptions start: "  zevrin-agent status" has 21 characters and
// gets 17 blanks. Text of 38 or more characters comes back unchanged, so a longer line needs its
// description on the next one.
static std::string pad38(const std::string& s) {
  return s.size() >= 38 ? s : s + std::string(38 - s.size(), ' ');
}

std::string usageText() {
  std::string out = sprintf("Zevrin agent %s\n\n", kVersion);
  out += pad38("  zevrin-agent [zastavice]") +
         "prijenosni način (ID + lozinka u prozoru); -h za zastavice\n";
  out += "  zevrin-agent install -server ws://... -enroll-key ... [-password ...] [-silent]\n";
  out += std::string(38, ' ') + "instalira Windows servis (pokreće se sam, vidi i UAC/prijavu)\n";
  out += "  zevrin-agent uninstall [-silent]\n";
  out += pad38("  zevrin-agent status") + "ID i stanje instaliranog agenta\n";
  out += "  zevrin-agent version\n";
  return out;
}

// Standard error serves when boxes are off and also when a box cannot be shown, so the message is
// not lost. std::exit skips the destructors of the callers' local objects, so nothing on the stack
// may still need an orderly end.
void fatalBox(const Error& err) {
  if (!ui::guiMessages() || !ui::messageBox("Greška: " + err.text(), ui::kMbIconError).ok())
    std::cerr << "Greška: " << err.text() << std::endl;
  std::exit(1);
}

void report(const std::string& text) {
  if (!ui::guiMessages() || !ui::messageBox(text, ui::kMbIconInformation).ok())
    std::cout << text << std::endl;
}

std::string userConfigDir() {
  // XDG_CONFIG_HOME counts only as an absolute path; otherwise HOME decides, and without HOME the
  // current directory is used. With HOME=/home/u the default identity file is
  // /home/u/.config/ZevrinAgent/agent.json.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  return ".";
}

// The install commands' results and questions in the program's message
// boxes (GTK where there is a display).
static install::UserIo installUserIo() {
  install::UserIo io = install::standardUserIo(ui::guiMessages());
  io.infoBox = [](const std::string& t) { return ui::messageBox(t, ui::kMbIconInformation).ok(); };
  io.questionBox = [](const std::string& t) -> Result<bool> {
    auto button = ui::messageBox(t, ui::kMbYesNo | ui::kMbIconQuestion);
    // A box that cannot be shown is passed on as an error, so it is not taken for a "no".
    if (!button.ok()) return button.error();
    return *button == ui::kIdBoxYes;
  };
  return io;
}

int programMain(const std::vector<std::string>& args, const ProgramHooks& hooks) {
  // The standard log shows the time of day before each line.
  logging::setDateTime(false);
  if (args.empty()) {
    // A package or the installed program started without arguments shows
    // its results and questions in windows.
    if (std::string role = install::defaultRole(); !role.empty()) {
      ui::setGuiMessages(true);
      // Runs once more at most: the role makes args non-empty, so this branch is not taken again.
      return programMain({role}, hooks);
    }
  }
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    const std::string& role = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    Error err;
    // Without usable standard streams results go to message boxes.
    if (role != "tray" && role != "quick" && role != "helper" && role != "service" &&
        role != "qsservice" && ::fcntl(2, F_GETFD) == -1)
      ui::setGuiMessages(true);
    if (role == "version") {
      std::cout << kVersion << "\n" << std::flush;
      return 0;
    } else if (role == "helper") {
      // A result is the exit code of the finished agent and goes out unchanged, even when it is
      // not 0; only an error from before the agent ran reaches fatalBox.
      auto code = cmdHelper(rest, hooks);
      if (code.ok()) return *code;
      err = code.error();
    } else if (role == "tray") {
      err = ui::cmdTray();
    } else if (role == "install" || role == "uninstall" || role == "status") {
      install::UserIo io = installUserIo();
      err = install::runInstallRole(role, rest, io);
      // fatalBox below reads this setting, so it takes over what the role left in io.
      ui::setGuiMessages(io.guiMessages);
    } else if (role == "service") {
      auto code = service::cmdService(hooks.service);
      if (code.ok()) return *code;
      err = code.error();
    } else if (role == "quick") {
      err = quick::cmdQuick(rest);
    } else if (role == "qsservice") {
      auto code = quick::cmdQuickService(rest);
      if (code.ok()) return *code;
      err = code.error();
    } else {
      std::cerr << usageText() << std::flush;
      return 2;
    }
    // errRelaunched is no failure: it shows no message and has an exit code of its own. fatalBox
    // does not return.
    if (!err.ok() && !err.is(errRelaunched())) fatalBox(err);
    return err.ok() ? 0 : install::relaunchedExitCode();
  }
  return runInteractive(args, hooks);
}

int runInteractive(const std::vector<std::string>& args, const ProgramHooks& hooks) {
  options o;
  FlagSet fs("zevrin-agent");
  fs.text(&o.Server, "server", "ws://localhost:8080", "adresa servera (u produkciji wss://...)");
  fs.text(&o.EnrollKey, "enroll-key", "",
          "ključ tvrtke: uređaj postaje upravljani i dostupan iz ERP-a");
  fs.text(&o.Password, "password", "",
          "fiksna lozinka za spajanje s ID-om (prazno = nasumična pri svakom pokretanju)");
  fs.boolean(&o.NoInput, "no-input", false,
             "samo gledanje: zanemari miš i tipkovnicu s udaljene strane");
  fs.boolean(&o.AllowUnattended, "allow-unattended", true,
             "dopusti spajanje iz ERP-a bez potvrde korisnika");
  fs.integer(&o.FPS, "fps", 15, "najviše kadrova u sekundi");
  fs.integer(&o.Quality, "quality", 70, "JPEG kvaliteta (10-95)");
  fs.boolean(&o.Verbose, "v", false, "detaljan zapis (i ulazni događaji)");
  fs.text(&o.ConfigPath, "config", "",
          "datoteka s ID-om i tajnom (zadano: <UserConfigDir>/ZevrinAgent/agent.json)");
  fs.boolean(&o.Demo, "demo", false,
             "testni način: umjesto ekrana šalje sintetičku sliku, ulaz samo crta (radi na "
             "svakom OS-u)");
  fs.parseOrExit(args);
  // Without a fixed password the authoriser accepts only a one-time password from the password
  // window, so an interactive run started without -password gets a random one.
  if (o.Password.empty()) o.Password = randomPassword(8);
  o.Service = false;
  o.Quick = false;
  return runAgent(std::move(o), hooks);
}

Result<int> cmdHelper(const std::vector<std::string>& args, const ProgramHooks& hooks) {
  std::string config;
  bool verbose = false, quick = false;
  FlagSet fs("helper");
  fs.text(&config, "config", "", "konfiguracija instaliranog agenta");
  fs.boolean(&verbose, "v", false, "detaljan zapis");
  fs.boolean(&quick, "quick", false, "pomoćni proces jednokratne pomoći");
  fs.parseOrExit(args);
  auto text = readFile(config);
  if (!text.ok()) return text.error();
  auto cfg = decodeConfig(*text);
  if (!cfg.ok()) return Error::wrap(config, cfg.error());
  if (cfg->Server.empty()) return Error::make(config + ": nema adrese servera");
  logging::setDateTime(true);
  options o;
  o.Server = cfg->Server;
  o.EnrollKey = cfg->EnrollKey;
  // Stays empty when the configuration has none; unlike in runInteractive no random password takes
  // its place, so password connections then depend on the one-time password.
  o.Password = cfg->Password;
  o.AllowUnattended = true;
  o.FPS = 15;
  o.Quality = 70;
  o.Verbose = verbose;
  o.ConfigPath = config;
  o.Service = true;
  o.Quick = quick;
  return runAgent(std::move(o), hooks);
}

// The clock of the telemetry schedule: with ZEVRIN_TELEMETRY_TIME_SCALE set
// to a number above 1 (tests, demonstrations) it runs that many times
// faster than real time; otherwise none, and the agent's clock serves.
static std::unique_ptr<Clock> telemetryClock() {
  const char* v = std::getenv("ZEVRIN_TELEMETRY_TIME_SCALE");
  if (v == nullptr || *v == '\0') return nullptr;
  char* end = nullptr;
  double factor = std::strtod(v, &end);
  // strtod must use up the whole text, so "2x" is rejected; the negated comparison also rejects
  // NaN, which "factor <= 1" would let through. With "10" a minute of the schedule passes in 6 s.
  if (*end != '\0' || !(factor > 1)) {
    logf("ZEVRIN_TELEMETRY_TIME_SCALE=%s nije broj veći od 1 – zanemareno", v);
    return nullptr;
  }
  return std::make_unique<ScaledClock>(systemClock(), factor);
}

int runAgent(options opt, const ProgramHooks& hooks) {
  logging::teeLog();
  // Limits rather than rejects: -fps 0 becomes 1 and -quality 100 becomes 95. The options have to
  // be final before the Agent is built, as it keeps a const copy.
  opt.FPS = std::clamp<int64_t>(opt.FPS, 1, 60);
  opt.Quality = std::clamp<int64_t>(opt.Quality, 10, 95);
  opt.Server = normalizeServer(opt.Server);
  if (opt.ConfigPath.empty()) opt.ConfigPath = userConfigDir() + "/ZevrinAgent/agent.json";

  std::shared_ptr<platform> plat;
  if (opt.Demo) {
    if (hooks.demoPlatform) plat = hooks.demoPlatform();
  } else if (hooks.desktopPlatform) {
    auto p = hooks.desktopPlatform(opt);
    if (!p.ok()) {
      logf("%s", p.error().text().c_str());
      return 1;
    }
    plat = *p;
  }
  // Covers a demo or desktop hook that is not set as well as one that gave a null platform.
  if (!plat) {
    logf("nema platforme za zaslon i ulaz");
    return 1;
  }
  // Init, the window title and the restoring of resolutions all go through activePlatform(), so it
  // is set before any of them can run.
  setActivePlatform(plat);
  if (Error e = activePlatform().Init(); !e.ok()) {
    logf("%s", e.text().c_str());
    return 1;
  }

  // Outlives the agent, which counts its telemetry on it.
  std::unique_ptr<Clock> telemClock = telemetryClock();
  Agent::Deps deps;
  deps.dial = webSocketDialer();
  telemetry::LinuxCollectorOptions inventory;
  inventory.agentVersion = kVersion;
  inventory.arch = platformArch();
  deps.collector = telemetry::newLinuxCollector(std::move(inventory));
  deps.telemetryClock = telemClock.get();
  deps.http = std::make_shared<net::HttpClient>();
  deps.rebooter = reboot::newSystemdRebooter();
  deps.operatorDomains = hooks.operatorDomains;
  deps.notifier = hooks.notifier;
  deps.setTitle = [](const std::string& t) { activePlatform().SetTitle(t); };
  deps.onRegistered = [](const std::string& id, const std::string& server) {
    install::onRegisteredHook(id, server);
  };
  deps.permanentInstall = quick::runPermanentInstall;
  // The hook runs once the defaults are set and before deps is moved into the agent.
  if (hooks.sessionDeps) hooks.sessionDeps(deps);
  auto agent = std::make_shared<Agent>(opt, std::move(deps));
  Error err;
  {
    // From here on SIGTERM and SIGINT stop the agent in order; a stop that
    // comes before the loop makes it return at once.
    StopSignals signals([&agent](int sig) {
      logf("Zaustavljam agenta (%s)", signalName(sig));
      agent->stop(kStopReason);
    });
    agent->loadConfig();
    if (hooks.restoreAfterCrash) hooks.restoreAfterCrash(agent);
    // Declared after signals and so destroyed before it: the status socket goes away while signals
    // are still handled.
    std::unique_ptr<local::PipeServer> statusPipe;
    if (opt.Service)
      statusPipe = local::serveStatusPipe(agentStatusHandler(agent), opt.Quick,
                                          std::make_shared<local::LogindSessions>());
    logf("Zevrin agent %s (%s/%s)%s%s", kVersion, platformOS().c_str(), platformArch().c_str(),
         opt.Demo ? " – DEMO način" : "", opt.Service ? " – servis" : "");
    if (opt.NoInput) logf("Samo gledanje (-no-input): udaljeni miš i tipkovnica su isključeni.");
    err = agent->loop();
  }  // the watcher and the status socket are done: a stop under way has ended
  // After a fatal refusal the sessions end the same way (their link is gone).
  agent->stop(kStopReason);
  // Joins what stop() and loop() have ended, so it has to come after both; only then is this
  // reference to the agent given up, while telemClock still exists.
  agent->shutdown();
  agent.reset();
  if (err.ok()) logf("Agent je zaustavljen");
  return err.ok() ? 0 : 1;
}

}  // namespace zevrin
