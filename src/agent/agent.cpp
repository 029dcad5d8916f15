#include "agent/agent.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "agent/server_address.h"
#include "agent/version.h"
#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace zevrin {

using namespace std::chrono_literals;

const Error& errFatal() {
  static const Error e = Error::make("fatal");
  return e;
}

static std::string systemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Agent::Agent(options opt, Deps deps)
    : opt_(std::move(opt)),
      deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : &systemClock()),
      password_(opt_.Password) {
  if (!deps_.print) deps_.print = [](const std::string& s) { std::cout << s << std::flush; };
  if (!deps_.exit) deps_.exit = [](int code) { std::exit(code); };
  cur_ = opt_.Server;
}

Agent::~Agent() {
  stop_ = true;
  closeWS();
  tasks_.joinAll();
}

std::string Agent::hostname() {
  return deps_.hostname ? deps_.hostname() : systemHostname();
}

std::string Agent::serverURL() {
  std::lock_guard<std::mutex> lk(srvMu_);
  return cur_;
}

void Agent::setServerURL(const std::string& url) {
  std::lock_guard<std::mutex> lk(srvMu_);
  cur_ = url;
}

agentConfig Agent::config() {
  std::lock_guard<std::mutex> lk(cfgMu_);
  return cfg_;
}

void Agent::loadConfig() {
  std::lock_guard<std::mutex> lk(cfgMu_);
  cfg_ = {};
  auto text = readFile(opt_.ConfigPath);
  if (text.ok()) {
    auto c = decodeConfig(*text);
    if (c.ok()) {
      cfg_ = *c;
    } else {
      logf("Konfiguracija %s nije ispravna (%s), registriram se ispočetka", opt_.ConfigPath.c_str(),
           c.error().text().c_str());
    }
  }
  if (cfg_.Server != opt_.Server) {
    cfg_ = {};
    cfg_.Server = opt_.Server;
  }
}

void Agent::saveConfig() {
  Error err = makeParentDirs(opt_.ConfigPath);
  if (err.ok()) err = writeFileAtomic(opt_.ConfigPath, encodeConfig(cfg_));
  if (!err.ok()) logf("Ne mogu spremiti konfiguraciju: %s", err.text().c_str());
}

void Agent::stopLoop() {
  stop_ = true;
  closeWS();
}

void Agent::loop() {
  auto backoff = std::chrono::seconds(1);
  int shortAttempts = 0;
  while (!stop_) {
    while (paused_ && !stop_) clock_->sleep(1s);
    if (stop_) return;
    auto start = clock_->now();
    Error err = run();
    if (stop_) return;
    if (paused_) continue;
    if (err.is(errFatal())) {
      if (opt_.Service) {
        logf("%s – ponovno za 10 min", err.text().c_str());
        clock_->sleep(10min);
        continue;
      }
      logf("Prekidam: %s", err.text().c_str());
      deps_.exit(1);
      return;
    }
    if (clock_->now() - start > 30s) {
      backoff = 1s;
      shortAttempts = 0;
    } else {
      ++shortAttempts;
      std::string prev = config().PrevServer;
      if (shortAttempts > 5 && !prev.empty()) {
        std::string cur = serverURL();
        std::string target = cur == prev ? config().Server : prev;
        logf("Server %s nije dostupan – pokušavam %s", cur.c_str(), target.c_str());
        setServerURL(target);
        shortAttempts = 0;
      }
    }
    logf("Veza sa serverom: %s – ponovno za %s", err.text().c_str(),
         formatDuration(backoff).c_str());
    updateTitle();
    clock_->sleep(backoff);
    backoff = std::min(backoff * 2, std::chrono::seconds(30));
  }
}

Error Agent::run() {
  if (!deps_.dial) return Error::make("nema načina spajanja na server");
  auto dialed = deps_.dial(serverURL() + "/ws/agent");
  if (!dialed.ok()) return dialed.error();
  std::shared_ptr<ServerLink> link = *dialed;
  {
    std::lock_guard<std::mutex> lk(wsMu_);
    ws_ = link;
  }
  proto::Msg reg;
  reg.Type = "register";
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    reg.ID = cfg_.ID;
    reg.Secret = cfg_.Secret;
  }
  reg.EnrollKey = opt_.EnrollKey;
  reg.Name = hostname();
  reg.OS = platformString();
  reg.Version = kVersion;
  reg.Quick = opt_.Quick;
  Error err = send(reg);
  while (err.ok() && !stop_) {
    auto frame = link->read();
    if (!frame.ok()) {
      err = frame.error();
      break;
    }
    auto msg = proto::decode(*frame);
    if (!msg.ok()) {
      err = Error::wrap("neispravna poruka servera", msg.error());
      break;
    }
    handle(*msg, err);
  }
  {
    std::lock_guard<std::mutex> lk(wsMu_);
    if (ws_ == link) ws_.reset();
  }
  link->close();
  if (err.ok()) err = Error::make("veza zatvorena");
  return err;
}

void Agent::handle(const proto::Msg& m, Error& endErr) {
  const std::string& t = m.Type;
  if (t == "bye") {
    std::shared_ptr<SessionHandle> live;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (auto it = sessions_.find(m.SID); it != sessions_.end()) live = it->second;
      const bool wasPending = pending_.erase(m.SID) > 0;
      // Neither: the session may still be answering its offer; it is ended
      // when it would be listed.
      if (!live && !wasPending) {
        const auto now = clock_->now();
        std::erase_if(earlyByes_, [&](const auto& e) { return now - e.second > kEarlyByeLife; });
        earlyByes_[m.SID] = now;
      }
    }
    if (live) live->close("tehničar je prekinuo sesiju", false);
  } else if (t == "error") {
    logf("Server javlja grešku: %s", m.Error.c_str());
    if (contains(m.Error, "enroll")) endErr = Error::withText("fatal: " + m.Error, errFatal());
  } else if (t == "offer") {
    if (deps_.onOffer) {
      auto self = shared_from_this();
      tasks_.spawn([self, m, fn = deps_.onOffer] { fn(self, m); });
    }
  } else if (t == "policy") {
    setPolicy(m.NoPassword);
  } else if (t == "connect") {
    onConnect(m);
  } else if (t == "registered") {
    setPolicy(m.NoPassword);
    onRegistered(m);
  }
  // Any other type is ignored.
}

Error Agent::send(const proto::Msg& m) {
  std::shared_ptr<ServerLink> link;
  {
    std::lock_guard<std::mutex> lk(wsMu_);
    link = ws_;
  }
  if (!link) return Error::make("nema veze sa serverom");
  // The link serializes writes itself; wsMu_ is not held through a write
  // that may wait 10 s, so closing the link never waits behind it.
  return link->writeText(proto::encode(m) + "\n", 10s);
}

void Agent::closeWS() {
  std::shared_ptr<ServerLink> link;
  {
    std::lock_guard<std::mutex> lk(wsMu_);
    link = ws_;
  }
  if (link) link->close();
}

void Agent::onRegistered(const proto::Msg& m) {
  std::string id;
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    bool changed = m.ID != cfg_.ID || (!m.Secret.empty() && m.Secret != cfg_.Secret);
    if (changed) {
      if (!cfg_.ID.empty() && cfg_.ID != m.ID)
        logf("Server je izdao novi ID (stari %s nije prepoznat)", formatID(cfg_.ID).c_str());
      cfg_.ID = m.ID;
      if (!m.Secret.empty()) cfg_.Secret = m.Secret;
      saveConfig();
    }
    std::string cur = serverURL();
    if (startsWith(cur, "wss://") && !cfg_.PrevServer.empty() &&
        !startsWith(cfg_.PrevServer, "wss://")) {
      logf("Brišem nekriptiranu rezervnu adresu servera %s", cfg_.PrevServer.c_str());
      cfg_.PrevServer.clear();
      saveConfig();
    }
    id = cfg_.ID;
  }
  if (!m.Server.empty()) maybeMove(m.Server);
  bool shownBefore;
  {
    std::lock_guard<std::mutex> lk(mu_);
    shownBefore = bannerShown_;
    bannerShown_ = true;
  }
  if (!opt_.Service && !shownBefore) printBanner(m.Managed);
  logf("Spojen na server %s (ID %s, managed=%s)", serverURL().c_str(), formatID(id).c_str(),
       boolText(m.Managed).c_str());
  updateTitle();
}

void Agent::printBanner(bool managed) {
  std::string eq = "  " + std::string(46, '=');
  std::string out = "\n" + eq + "\n";
  out += "    ID:      " + formatID(config().ID) + "\n";
  out += "    Lozinka: " + password_ + "\n";
  out += eq + "\n";
  if (managed) out += "    Upravljani uređaj: tehničari se mogu spojiti iz ERP-a.\n";
  out += "    Zatvorite ovaj prozor da onemogućite udaljeni pristup.\n\n";
  deps_.print(out);
}

void Agent::updateTitle() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [sid, s] : sessions_)
      names.push_back(s->technician().empty() ? "ID+lozinka" : s->technician());
  }
  bool connected;
  {
    std::lock_guard<std::mutex> lk(wsMu_);
    connected = ws_ != nullptr;
  }
  std::string title = "Zevrin agent – ID " + formatID(config().ID);
  if (!connected) title += " – nije spojen na server";
  if (!names.empty()) title += " – SPOJEN: " + join(names, ", ");
  if (deps_.setTitle) deps_.setTitle(title);
}

void Agent::maybeMove(const std::string& rawAddress) {
  std::string address = normalizeServer(rawAddress);
  bool same;
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    same = address == cfg_.Server;
  }
  if (!opt_.Service || opt_.Quick || same) return;
  if (!moveAllowed(address, deps_.operatorDomains)) {
    logf("Server traži prelazak na %s – odbijeno (dopušteno samo wss:// na %s)", address.c_str(),
         deps_.operatorDomains.c_str());
    return;
  }
  if (moving_.exchange(true)) return;
  auto self = shared_from_this();
  tasks_.spawn([self, address] {
    struct Clear {
      std::atomic<bool>& f;
      ~Clear() { f = false; }
    } clear{self->moving_};
    auto test = self->deps_.dial
                    ? self->deps_.dial(address + "/ws/agent")
                    : Result<std::shared_ptr<ServerLink>>(Error::make("nema načina spajanja"));
    if (!test.ok()) {
      logf("Nova adresa servera %s nije dostupna (%s) – ostajem na %s", address.c_str(),
           test.error().text().c_str(), self->serverURL().c_str());
      return;
    }
    (*test)->close();
    std::string old;
    {
      std::lock_guard<std::mutex> lk(self->cfgMu_);
      old = self->cfg_.Server;
      self->cfg_.PrevServer = startsWith(old, "wss://") ? old : "";
      self->cfg_.Server = address;
      self->saveConfig();
    }
    self->setServerURL(address);
    logf("Prelazim na adresu servera %s (stara %s ostaje kao rezerva)", address.c_str(),
         old.c_str());
    self->closeWS();
  });
}

void Agent::notifyUser(const std::string& text) {
  if (!deps_.notifier) return;
  // Nobody waits for the desktop: a slow notification service holds back
  // neither an answer nor a session's end.
  {
    std::lock_guard<std::mutex> lk(noticeMu_);
    notices_.push_back(text);
    if (noticeTask_) return;
    noticeTask_ = true;
  }
  tasks_.spawn([self = shared_from_this()] {
    for (;;) {
      std::string next;
      {
        std::lock_guard<std::mutex> lk(self->noticeMu_);
        if (self->notices_.empty()) {
          self->noticeTask_ = false;
          return;
        }
        next = std::move(self->notices_.front());
        self->notices_.pop_front();
      }
      if (Error e = self->deps_.notifier->notify("Zevrin agent – udaljena podrška", next); !e.ok())
        logf("Obavijest korisniku: %s", e.text().c_str());
    }
  });
}

std::optional<pendingSession> Agent::takePending(const std::string& sid) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = pending_.find(sid);
  if (it == pending_.end()) return std::nullopt;
  pendingSession p = std::move(it->second);
  pending_.erase(it);
  return p;
}

bool Agent::addSession(const std::string& sid, std::shared_ptr<SessionHandle> s) {
  std::lock_guard<std::mutex> lk(mu_);
  // A close that began before this has found nothing to take out.
  if (s->closed()) return false;
  if (earlyByes_.erase(sid) > 0) return false;
  sessions_[sid] = std::move(s);
  return true;
}

bool Agent::removeSession(const std::string& sid, const SessionHandle* which) {
  bool held = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = sessions_.find(sid);
    if (it != sessions_.end() && it->second.get() == which) {
      sessions_.erase(it);
      held = true;
    }
  }
  updateTitle();
  if (held && opt_.Service && !trayActive())
    notifyUser("Udaljena podrška je završena (" + clockHM(std::chrono::system_clock::now()) + ").");
  return held;
}

int Agent::endSessions(const std::string& reason) {
  std::vector<std::shared_ptr<SessionHandle>> live;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [sid, s] : sessions_) live.push_back(s);
  }
  for (auto& s : live) s->close(reason, true);
  return static_cast<int>(live.size());
}

void Agent::noteStatusRequest() {
  std::lock_guard<std::mutex> lk(mu_);
  lastStatusRequest_ = clock_->now();
  anyStatusRequest_ = true;
}

bool Agent::trayActive() {
  std::lock_guard<std::mutex> lk(mu_);
  return anyStatusRequest_ && clock_->now() - lastStatusRequest_ < 5s;
}

size_t Agent::pendingCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return pending_.size();
}

size_t Agent::sessionCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return sessions_.size();
}

}  // namespace zevrin
