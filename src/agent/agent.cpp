/*
 * Runs the agent's side of the link to the server and ties its parts together. A message arriving
 * over the connection enters handle(), which settles quick matters at once and hands offers, log
 * uploads, reboots and installs to background tasks. Sessions live in a shared book that the
 * connect, bye, title and shutdown paths all consult. stop() is the orderly end that says goodbye
 * to each session, while shutdown() only winds down the helpers and also runs from the destructor.
 */
#include "agent/agent.h"

#include <unistd.h>

#include <iostream>
#include <vector>

#include "agent/process_start.h"
#include "agent/server_address.h"
#include "agent/version.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace zevrin {

namespace {

std::string systemHostname() {
  // One byte is held back and the buffer starts zeroed, because gethostname() need not terminate a
  // name it had to cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// Members are initialised in the order the class declares them, whatever this list says, so opt_,
// deps_ and clock_ must be declared before the parts that bind to them. The hooks capture a bare
// this, so the parts holding them must not call back once the agent is gone.
Agent::Agent(options opt, Deps deps)
    : opt_(std::move(opt)),
      deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : &systemClock()),
      identity_(opt_.ConfigPath),
      resolutions_(opt_.ConfigPath),
      auth_(opt_, *clock_),
      book_(*clock_),
      notices_(deps_.notifier, *clock_),
      connection_(opt_, identity_, *clock_, deps_.dial, deps_.operatorDomains,
                  ServerConnection::Hooks{
                      [this](const proto::Msg& m) { handle(m); },
                      [this] { updateTitle(); },
                      [this] { return hostname(); },
                  }),
      maintenance_(opt_, Maintenance::Deps{
                             deps_.http,
                             deps_.rebooter,
                             [this] { return describe(); },
                             [this] { return connection_.serverURL(); },
                             [this](const proto::Msg& m) { return connection_.send(m); },
                         }) {
  if (!deps_.print) deps_.print = [](const std::string& s) { std::cout << s << std::flush; };
  // An installed helper (not one-time support) and the demo report their
  // inventory; a portable agent does not.
  if (deps_.collector && (opt_.Demo || (opt_.Service && !opt_.Quick))) {
    // With Service and Quick both set and no Demo this is skipped and telemetry_ stays null, which
    // is why each later use tests it.
    telemetry_ = std::make_unique<TelemetryLoop>(
        deps_.telemetryClock ? *deps_.telemetryClock : *clock_, deps_.collector,
        [this](const proto::Msg& m) { return connection_.send(m); }, opt_.Verbose,
        deps_.telemetryJitter);
  }
  // Expired entries go even while no request comes that would sweep them.
  timers_.after(deps_.pruneEvery, [this] { prune(); });
}

// Each run schedules the next one, so the interval is counted from the end of a sweep.
void Agent::prune() {
  auth_.prunePending();
  book_.pruneEarlyByes();
  timers_.after(deps_.pruneEvery, [this] { prune(); });
}

// The loop goes first, since its hooks reach into members that are about to be destroyed. No
// session is told goodbye here; that is the work of stop().
Agent::~Agent() {
  connection_.stopLoop();
  shutdown();
}

std::string Agent::hostname() {
  return deps_.hostname ? deps_.hostname() : systemHostname();
}

void Agent::loadConfig() {
  identity_.loadConfig(opt_.Server);
}

Error Agent::loop() {
  return connection_.loop();
}

void Agent::stop(const std::string& reason) {
  // The first caller does the work; a later one returns at once, possibly before the first has
  // finished.
  if (stopping_.exchange(true)) return;
  connection_.stopDialing();
  if (telemetry_) telemetry_->requestStop();
  maintenance_.cancel();  // an upload under way would hold up the join below
  // Each close sends its "bye" while the connection is still up. An offer
  // answered meanwhile finds the book sealed and ends with its own "bye";
  // the wait for the tasks lets those go out too.
  for (auto& s : book_.seal(reason)) s->close(reason, true);
  tasks_.joinAll();
  resolutions_.restoreAll();
  connection_.closeWS();
  if (telemetry_) telemetry_->stop();
}

void Agent::shutdown() {
  if (telemetry_) telemetry_->stop();
  timers_.stop();
  tasks_.joinAll();
  connection_.finishMoves();
  notices_.flush();
}

// Tasks take a shared pointer to the agent and their own copy of what they need, because m is only
// a reference that may not outlive this call. The agent must therefore be owned by a shared_ptr.
void Agent::handle(const proto::Msg& m) {
  const std::string& t = m.Type;
  if (t == "bye") {
    // The pending entry is dropped first, and whether there was one is passed on to the book. The
    // close below sends no "bye", as the other side has already ended the session.
    const bool wasPending = auth_.forgetPending(m.SID);
    if (auto live = book_.onBye(m.SID, wasPending))
      live->close("tehničar je prekinuo sesiju", false);
  } else if (t == "offer") {
    if (deps_.onOffer)
      tasks_.spawn([self = shared_from_this(), m, fn = deps_.onOffer] { fn(self, m); });
  } else if (t == "policy") {
    auth_.setPolicy(m.NoPassword);
  } else if (t == "connect") {
    onConnect(m);
  } else if (t == "registered") {
    auth_.setPolicy(m.NoPassword);
    onRegistered(m);
  } else if (t == "logs") {
    tasks_.spawn(
        [self = shared_from_this(), token = m.Token] { self->maintenance_.uploadLogs(token); });
  } else if (t == "reboot") {
    tasks_.spawn([self = shared_from_this(), m] { self->maintenance_.onReboot(m); });
  } else if (t == "install") {
    tasks_.spawn([self = shared_from_this(), m] { self->installPermanent(m); });
  }
  // Any other type is ignored.
}

const std::string& Agent::sidInUse() {
  static const std::string text = "sesija s tim ID-om već postoji";
  return text;
}

void Agent::onConnect(const proto::Msg& m) {
  // An ID already in the book is refused before the request reaches auth_.onConnect().
  proto::Msg reply = book_.has(m.SID) ? auth_.refuse(m, sidInUse()) : auth_.onConnect(m);
  if (Error e = connection_.send(reply); !e.ok()) logf("Slanje odgovora: %s", e.text().c_str());
}

// The inner block holds the configuration lock and copies the ID out, so the move, the callback
// and the banner run without it.
void Agent::onRegistered(const proto::Msg& m) {
  std::string id;
  {
    auto cfg = identity_.lock();
    // An empty Secret means keep the stored one: the same ID with no secret changes nothing and
    // writes nothing.
    bool changed = m.ID != cfg->ID || (!m.Secret.empty() && m.Secret != cfg->Secret);
    if (changed) {
      if (!cfg->ID.empty() && cfg->ID != m.ID)
        logf("Server je izdao novi ID (stari %s nije prepoznat)", formatID(cfg->ID).c_str());
      cfg->ID = m.ID;
      if (!m.Secret.empty()) cfg->Secret = m.Secret;
      cfg.saveConfig();
    }
    // The lock order here is configuration, then server address; taking them the other way round
    // elsewhere could deadlock.
    std::string cur = connection_.serverURL();  // srvMu_ inside cfgMu_
    if (startsWith(cur, "wss://") && !cfg->PrevServer.empty() &&
        !startsWith(cfg->PrevServer, "wss://")) {
      logf("Brišem nekriptiranu rezervnu adresu servera %s", cfg->PrevServer.c_str());
      cfg->PrevServer.clear();
      cfg.saveConfig();
    }
    id = cfg->ID;
  }
  if (!m.Server.empty()) connection_.maybeMove(m.Server);
  if (opt_.Service && !opt_.Quick && deps_.onRegistered)
    deps_.onRegistered(id, connection_.serverURL());
  // Registration repeats after a reconnect, but the banner prints only the first time.
  const bool shownBefore = bannerShown_.exchange(true);
  if (!opt_.Service && !shownBefore) printBanner(m.Managed);
  if (telemetry_) telemetry_->kick();
  logf("Spojen na server %s (ID %s, managed=%s)", connection_.serverURL().c_str(),
       formatID(id).c_str(), boolText(m.Managed).c_str());
  updateTitle();
}

void Agent::installPermanent(const proto::Msg& m) {
  if (!opt_.Quick || !opt_.Service) {
    logf("Zahtjev za instalaciju zanemaren: nije jednokratna pomoć");
    return;
  }
  const std::string server = normalizeServer(m.Server);
  if (m.EnrollKey.empty() || !startsWith(server, "ws")) {
    logf("Zahtjev za instalaciju bez adrese ili ključa – zanemaren");
    return;
  }
  // One at a time, and none after a success.
  if (installing_.exchange(true)) return;
  logf("%s pokreće instalaciju stalnog agenta (server %s)",
       m.Technician.empty() ? "tehničar" : m.Technician.c_str(), server.c_str());
  // Set before the socket closes and cleared only on failure; after a success both this and
  // installing_ stay true.
  connection_.paused() = true;
  endSessions("instalira se stalni Zevrin agent");
  connection_.closeWS();
  const agentConfig cfg = identity_.config();
  Error err = deps_.permanentInstall
                  ? deps_.permanentInstall(cfg.ID, cfg.Secret, server, m.EnrollKey)
                  : Error::make("instalacija stalnog agenta nije dostupna");
  if (!err.ok()) {
    logf("Instalacija stalnog agenta nije uspjela: %s", err.text().c_str());
    installing_ = false;
    connection_.paused() = false;
    return;
  }
  installed_ = true;
  logf("Stalni agent je instaliran (ID %s) – jednokratna pomoć se zatvara",
       formatID(cfg.ID).c_str());
}

logs::ProcessInfo Agent::describe() {
  logs::ProcessInfo p;
  p.version = kVersion;
  p.os = platformOS();
  p.arch = platformArch();
  p.service = opt_.Service;
  p.hostname = hostname();
  p.id = formatID(identity_.config().ID);
  p.server = connection_.serverURL();
  p.processStart = processStart();
  p.sessions = static_cast<int>(book_.count());
  p.now = std::chrono::system_clock::now();
  return p;
}

void Agent::printBanner(bool managed) {
  std::string eq = "  " + std::string(46, '=');
  std::string out = "\n" + eq + "\n";
  // The ID comes from the server: no escape sequence of its own reaches the terminal.
  out += "    ID:      " + escapeControls(formatID(identity_.config().ID)) + "\n";
  out += "    Lozinka: " + auth_.password() + "\n";
  out += eq + "\n";
  if (managed) out += "    Upravljani uređaj: tehničari se mogu spojiti iz ERP-a.\n";
  out += "    Zatvorite ovaj prozor da onemogućite udaljeni pristup.\n\n";
  deps_.print(out);
}

void Agent::updateTitle() {
  std::vector<std::string> names;
  // A session without a technician's name shows as "ID+lozinka", so an empty name and "A" give
  // "ID+lozinka, A".
  for (const std::string& t : book_.technicians()) names.push_back(t.empty() ? "ID+lozinka" : t);
  std::string title = "Zevrin agent – ID " + formatID(identity_.config().ID);
  if (!connection_.connected()) title += " – nije spojen na server";
  if (!names.empty()) title += " – SPOJEN: " + join(names, ", ");
  // The ID and the technicians' names come from the server.
  if (deps_.setTitle) deps_.setTitle(escapeControls(title));
}

// The notice depends on what the book reports, so removing a session it no longer holds stays
// silent.
bool Agent::removeSession(const std::string& sid, const SessionHandle* which) {
  const bool held = book_.remove(sid, which);
  updateTitle();
  if (held)
    sessionNotice("Udaljena podrška je završena (" + clockHM(std::chrono::system_clock::now()) +
                  ").");
  return held;
}

// Unlike stop(), this does not seal the book. The list is taken beforehand, and the result counts
// the sessions asked to close.
int Agent::endSessions(const std::string& reason) {
  auto live = book_.live();
  for (auto& s : live) s->close(reason, true);
  return static_cast<int>(live.size());
}

void Agent::sessionNotice(const std::string& text) {
  if (opt_.Service && !notices_.trayActive()) notices_.notifyUser(text);
}

}  // namespace zevrin
