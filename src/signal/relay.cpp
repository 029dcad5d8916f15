/*
 * Brings technicians' consoles and devices' agents together so that they can set up a WebRTC
 * session. An agent is listed in agents_ after its registration; a console's connect request then
 * creates an entry in sessions_, and the messages of both sides move it on: auth takes it from
 * Asked to Approved, offer to Offered, answer to Answered. Until it is answered, an entry counts
 * in its console's pending and ends on time-out or when the agent disconnects; a bye or the
 * console's closing ends it in any state. Removal goes through eraseSession(), which keeps that
 * count right.
 */
#include "signal/relay.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/log.h"
#include "core/random.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "proto/messages.h"
#include "signal/fields.h"
#include "signal/ws_peer.h"

namespace zevrin::signal {

namespace {

constexpr const char* kErrEnroll = "enroll: nepoznat ključ tvrtke";
constexpr const char* kErrAgentGone = "uređaj se odspojio od servera";
constexpr const char* kErrTooLate = "uređaj nije odgovorio na vrijeme";

std::string who(const std::string& name) {
  return name.empty() ? "bez imena" : name;
}

}  // namespace

// An agent's connection; id stays empty until the agent registered.
class Relay::AgentPeer : public WsPeer {
 public:
  AgentPeer(beast::tcp_stream&& s, Relay& relay, ConnectionInfo info)
      : WsPeer(std::move(s), relay.cfg_.pingInterval, std::move(info)), relay_(relay) {}
  std::string id;

 protected:
  void onMessage(const std::string& text) override { relay_.agentMessage(*this, text); }
  void onClosed() override { relay_.agentClosed(*this); }
  const char* kind() const override { return "Agent"; }

 private:
  Relay& relay_;
};

// A technician's console.
class Relay::ConsolePeer : public WsPeer {
 public:
  ConsolePeer(beast::tcp_stream&& s, Relay& relay, ConnectionInfo info)
      : WsPeer(std::move(s), relay.cfg_.pingInterval, std::move(info)), relay_(relay) {}
  int pending = 0;       // its sessions not yet answered
  TokenBucket connects;  // its connect requests
  int refused = 0;       // requests refused since the last log line about it
  SteadyClock::time_point reported{};

 protected:
  void onOpen() override {
    relay_.consoleOpened(std::static_pointer_cast<ConsolePeer>(shared_from_this()));
  }
  void onMessage(const std::string& text) override { relay_.consoleMessage(*this, text); }
  void onClosed() override { relay_.consoleClosed(*this); }
  const char* kind() const override { return "Konzola"; }

 private:
  Relay& relay_;
};

Relay::Relay(const Config& cfg, DeviceStore store, boost::asio::any_io_executor ex)
    : cfg_(cfg),
      store_(std::move(store)),
      writer_(store_, ex),
      enrolLimit_(cfg.enrol),
      connectFails_(cfg.connectFails),
      expiry_(ex) {}

Relay::~Relay() = default;

Error Relay::errUnknownDevice() {
  static const Error e = Error::make("nepoznat ID uređaja");
  return e;
}

void Relay::openAgent(beast::tcp_stream&& stream, Request req, ConnectionInfo info) {
  // The handlers use shared_from_this(), which works only on an object owned by a shared_ptr, so
  // the peer is made by make_shared before start().
  std::make_shared<AgentPeer>(std::move(stream), *this, std::move(info))->start(std::move(req));
}

void Relay::openConsole(beast::tcp_stream&& stream, Request req, ConnectionInfo info) {
  std::make_shared<ConsolePeer>(std::move(stream), *this, std::move(info))->start(std::move(req));
}

Relay::AgentPeer* Relay::online(const std::string& id) {
  auto it = agents_.find(id);
  return it == agents_.end() ? nullptr : it->second.get();
}

// Looks a session up on an agent's behalf: one of another device is treated like an unknown one,
// so an agent cannot act on sessions that are not its own. The test for an empty id keeps
// unregistered connections out.
Relay::RelayedSession* Relay::sessionOfAgent(const AgentPeer& a, const std::string& sid) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end() || a.id.empty() || it->second.deviceId != a.id) return nullptr;
  return &it->second;
}

Relay::RelayedSession* Relay::sessionOfConsole(const ConsolePeer& c, const std::string& sid) {
  auto it = sessions_.find(sid);
  // The console is matched by its object, so knowing a sid gives another console no access. A
  // console already gone locks to null and matches nobody.
  if (it == sessions_.end() || it->second.console.lock().get() != &c) return nullptr;
  return &it->second;
}

// Takes the session out of its console's pending count. Asked, Approved and Offered count,
// Answered does not, so this must run before the state becomes Answered; otherwise the place would
// stay taken and, after maxPending such sessions, the console could request no more.
void Relay::leavePending(RelayedSession& s) {
  if (s.state == RelayedSession::State::Answered) return;
  if (auto c = s.console.lock()) --c->pending;
}

Relay::SessionMap::iterator Relay::eraseSession(SessionMap::iterator it) {
  leavePending(it->second);
  return sessions_.erase(it);
}

void Relay::eraseSession(const std::string& sid) {
  auto it = sessions_.find(sid);
  if (it != sessions_.end()) eraseSession(it);
}

// Ends the sessions whose time has run out and arms the timer for the earliest one left.
// expiryArmed_ is cleared first, since armExpiry() does nothing while it is set.
void Relay::expire() {
  expiryArmed_ = false;
  auto now = SteadyClock::now();
  std::optional<SteadyClock::time_point> next;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    RelayedSession& s = it->second;
    if (s.state == RelayedSession::State::Answered || s.expires > now) {
      if (s.state != RelayedSession::State::Answered && (!next || s.expires < *next))
        next = s.expires;
      ++it;
      continue;
    }
    logf("Sesija %s: uređaj %s nije odgovorio na vrijeme", s.sid.c_str(),
         groupID(s.deviceId).c_str());
    // The agent forgets a request it may have approved.
    if (AgentPeer* a = online(s.deviceId)) a->send(proto::bye(s.sid, ""));
    if (auto c = s.console.lock()) c->send(proto::bye(s.sid, kErrTooLate));
    it = eraseSession(it);
  }
  // Requests that end close together end in one pass.
  auto gap =
      std::max<SteadyClock::duration>(std::chrono::milliseconds(50), cfg_.pendingTimeout / 20);
  // With a pendingTimeout of 20 s the gap is 1 s: if the next session is due in 0.3 s, the timer
  // still waits 1 s, so that session lives about 0.7 s longer. For time-outs below 1 s the floor
  // of 50 ms applies.
  if (next) armExpiry(std::max(*next, now + gap));
}

void Relay::armExpiry(SteadyClock::time_point at) {
  // An earlier expiry is already set; it arms the next one.
  if (expiryArmed_) return;
  expiryArmed_ = true;
  expiry_.expires_at(at);
  expiry_.async_wait([this](beast::error_code ec) {
    // A cancelled wait reports an error, also when the timer is destroyed along with the relay;
    // this must not be touched then.
    if (!ec) expire();
  });
}

// ---- agents ------------------------------------------------------------

void Relay::agentMessage(AgentPeer& a, const std::string& text) {
  auto m = proto::decode(text);
  if (!m.ok()) {
    logf("Agent %s: neispravna poruka: %s", a.address().c_str(), m.error().text().c_str());
    return;
  }
  if (m->Type == "register") {
    onRegister(a, *m);
    return;
  }
  if (a.id.empty()) return;  // nothing counts before the registration
  m->Error = cutText(m->Error, kMaxErrorText);
  if (Error e = checkFieldSizes(*m); !e.ok()) {
    logf("Uređaj %s: poruka odbačena: %s", groupID(a.id).c_str(), e.text().c_str());
    proto::Msg r;
    r.Type = "error";
    r.Error = "poruka odbačena: " + e.text();
    a.send(r);
    return;
  }
  const std::string& t = m->Type;
  if (t == "auth") {
    RelayedSession* s = sessionOfAgent(a, m->SID);
    // Only the first auth counts: a repeat finds the state moved on or the session erased and is
    // dropped, so giveBack() below runs at most once for a session.
    if (!s || s->state != RelayedSession::State::Asked) return;
    // The console is locked and the reply built while the session exists, because a refusal erases
    // it before the reply is sent.
    auto c = s->console.lock();
    std::string refusal;
    if (!m->OK) refusal = m->Error.empty() ? "uređaj je odbio spajanje" : m->Error;
    proto::Msg r = proto::auth(s->sid, refusal);
    r.ID = s->deviceId;
    if (m->OK) {
      r.ICEServers = cfg_.ice;
      s->state = RelayedSession::State::Approved;
      // An approved request returns the token that onConsoleConnect() took for its address; a
      // refused or timed-out one leaves it spent until the bucket refills.
      connectFails_.giveBack(s->client);
      logf("Uređaj %s je odobrio sesiju %s", groupID(a.id).c_str(), s->sid.c_str());
    } else {
      logf("Uređaj %s je odbio sesiju %s (konzola %s): %s", groupID(a.id).c_str(), s->sid.c_str(),
           s->consoleAddress.c_str(), refusal.c_str());
      eraseSession(s->sid);
    }
    if (c) c->send(r);
  } else if (t == "answer") {
    RelayedSession* s = sessionOfAgent(a, m->SID);
    if (!s || s->state != RelayedSession::State::Offered) return;
    leavePending(*s);
    s->state = RelayedSession::State::Answered;
    if (auto c = s->console.lock()) c->send(proto::answer(s->sid, m->SDP));
  } else if (t == "bye") {
    RelayedSession* s = sessionOfAgent(a, m->SID);
    if (!s) return;
    proto::Msg r = proto::bye(s->sid, m->Error);
    logf("Uređaj %s je završio sesiju %s: %s", groupID(a.id).c_str(), s->sid.c_str(),
         m->Error.c_str());
    auto c = s->console.lock();
    eraseSession(m->SID);
    if (c) c->send(r);
  } else if (t == "reboot" || t == "telemetry") {
    reports_.fromAgent(a.id, *m);
  }
  // Anything else: nothing to do here.
}

void Relay::refuseAgent(AgentPeer& a, const std::string& error) {
  proto::Msg e;
  e.Type = "error";
  e.Error = error;
  a.send(e);
  a.close();
}

// Registers a device in three steps: check the fields and the key, find the record or create one,
// then save and answer. A known ID with the right secret keeps its identity; an unknown ID or a
// wrong secret is not refused but gets a new ID and secret, as on a first registration.
void Relay::onRegister(AgentPeer& a, const proto::Msg& m) {
  if (Error e = checkFieldSizes(m); !e.ok()) {
    logf("Odbijena registracija s adrese %s: %s", a.address().c_str(), e.text().c_str());
    return refuseAgent(a, "registracija odbijena: " + e.text());
  }
  if (!m.EnrollKey.empty() && !secretInList(m.EnrollKey, cfg_.enrollKeys)) {
    logf("Odbijena registracija s nepoznatim ključem tvrtke (%s, %s)", m.Name.c_str(),
         a.address().c_str());
    return refuseAgent(a, kErrEnroll);
  }
  Device* d = nullptr;
  std::string secret = m.Secret;
  if (!m.ID.empty()) {
    d = store_.find(m.ID);
    if (!d) {
      logf("Nepoznat ID %s – izdajem novi", groupID(m.ID).c_str());
    } else if (!secretMatchesHash(m.Secret, d->secretHash)) {
      logf("ID %s: tajna ne odgovara – izdajem novi ID", groupID(m.ID).c_str());
      d = nullptr;
    }
  }
  // Only new records spend an enrolment token, so known devices that reconnect from one address
  // are not held back.
  if (!d) {
    auto v = enrolLimit_.take(a.client(), SteadyClock::now());
    if (!v.ok) {
      if (v.report) {
        logf(
            "Previše novih uređaja s adrese %s: odbijeno %d registracija (dopušteno %d odjednom "
            "i još jedna svakih %s)",
            a.client().c_str(), v.refused, cfg_.enrol.burst,
            durationText(cfg_.enrol.every).c_str());
      }
      // Rounded up, so that the agent is not told to retry too early: 1.2 s becomes 2 s.
      auto wait = std::chrono::ceil<std::chrono::seconds>(v.retryAfter);
      return refuseAgent(
          a, "previše novih uređaja s ove adrese, pokušajte ponovno za " + formatDuration(wait));
    }
    d = &store_.create();
    secret = randomHex(16);
    d->secretHash = sha256Hex(secret);
  }
  // Set here but not cleared when the key is empty: a device once registered with a company key
  // stays managed when it later registers without one.
  if (!m.EnrollKey.empty()) d->managed = true;
  d->name = m.Name;
  d->lastSeen = rfc3339(std::chrono::system_clock::now());

  proto::Msg r;
  r.Type = "registered";
  r.ID = d->id;
  r.Secret = secret;
  r.Managed = d->managed;
  r.NoPassword = d->noPassword;
  std::string line = sprintf("Agent %s registriran (%s, %s %s%s%s)", groupID(d->id).c_str(),
                             m.Name.c_str(), m.OS.c_str(), m.Version.c_str(),
                             d->managed ? ", upravljani" : "", m.Quick ? ", jednokratni" : "");
  // The agent learns its identity, and is reachable, once the state file
  // holds it.
  std::weak_ptr<AgentPeer> peer = std::static_pointer_cast<AgentPeer>(a.shared_from_this());
  // The connection may end while the save runs, so the callback holds it weakly and gives up when
  // it is gone or has ended.
  writer_.save([this, peer, r = std::move(r), line = std::move(line)](const Error&) {
    auto p = peer.lock();
    if (!p || p->ended()) return;
    attach(p, r.ID);
    p->send(r);
    logging::line(line);
  });
}

void Relay::attach(const std::shared_ptr<AgentPeer>& a, const std::string& id) {
  // A connection may register a second time under another ID: its old entry goes, or agents_ would
  // list it under both.
  if (!a->id.empty() && a->id != id) {
    auto it = agents_.find(a->id);
    if (it != agents_.end() && it->second == a) agents_.erase(it);
  }
  a->id = id;
  auto it = agents_.find(id);
  if (it != agents_.end() && it->second != a) {
    logf("Uređaj %s: nova veza zamjenjuje staru", groupID(id).c_str());
    // Once the entry is overwritten below, agentClosed() for the old peer finds another peer under
    // the id and returns, which leaves the new entry and the device's sessions alone.
    it->second->close();
  }
  agents_[id] = a;
}

void Relay::agentClosed(AgentPeer& a) {
  if (a.id.empty()) return;
  auto it = agents_.find(a.id);
  if (it == agents_.end() || it->second.get() != &a) return;  // replaced by a newer connection
  // Holds the peer while its entry is erased: agents_ may have the last shared_ptr to a, whose id
  // is still needed below.
  auto keep = it->second;
  agents_.erase(it);
  logf("Agent %s se odspojio", groupID(a.id).c_str());
  // Sessions that were still being set up cannot go on; running ones live
  // on over WebRTC.
  for (auto s = sessions_.begin(); s != sessions_.end();) {
    if (s->second.deviceId != a.id || s->second.state == RelayedSession::State::Answered) {
      ++s;
      continue;
    }
    if (auto c = s->second.console.lock()) c->send(proto::bye(s->second.sid, kErrAgentGone));
    s = eraseSession(s);
  }
}

// Switches connecting by ID and password off or on for a device. The result is true when it was
// online and was sent the new policy; an offline device gets the setting as NoPassword in its next
// registration reply.
Result<bool> Relay::setNoPassword(const std::string& id, bool noPassword) {
  Device* d = store_.find(id);
  if (!d) return errUnknownDevice();
  d->noPassword = noPassword;
  if (Error e = writer_.saveAndWait(); !e.ok()) return e;
  AgentPeer* a = online(id);
  if (a) {
    proto::Msg p;
    p.Type = "policy";
    p.NoPassword = noPassword;
    a->send(p);
  }
  logf("Uređaj %s: spajanje s ID-om i lozinkom %s", groupID(id).c_str(),
       noPassword ? "isključeno" : "uključeno");
  return a != nullptr;
}

bool Relay::sendToDevice(const std::string& id, const proto::Msg& m) {
  AgentPeer* a = online(id);
  if (a) a->send(m);
  return a != nullptr;
}

// ---- consoles ----------------------------------------------------------

void Relay::consoleOpened(const std::shared_ptr<ConsolePeer>& c) {
  consoles_.insert(c);
}

void Relay::consoleMessage(ConsolePeer& c, const std::string& text) {
  auto m = proto::decode(text);
  auto fail = [&](const std::string& sid, const std::string& err) {
    proto::Msg e;
    e.Type = "error";
    e.SID = sid;
    e.Error = err;
    c.send(e);
  };
  if (!m.ok()) {
    fail("", "neispravna poruka: " + m.error().text());
    return;
  }
  if (Error e = checkFieldSizes(*m); !e.ok()) {
    fail("", "neispravna poruka: " + e.text());
    return;
  }
  if (m->Type == "connect") {
    onConsoleConnect(c, *m);
  } else if (m->Type == "offer") {
    RelayedSession* s = sessionOfConsole(c, m->SID);
    if (!s) return fail(m->SID, "nepoznata sesija");
    // A second offer is refused too, since the first moved the state to Offered.
    if (s->state != RelayedSession::State::Approved) return fail(m->SID, "sesija nije odobrena");
    AgentPeer* a = online(s->deviceId);
    if (!a) {
      proto::Msg r = proto::bye(s->sid, kErrAgentGone);
      eraseSession(m->SID);
      c.send(r);
      return;
    }
    s->state = RelayedSession::State::Offered;
    a->send(proto::offer(s->sid, m->SDP));
  } else if (m->Type == "bye") {
    RelayedSession* s = sessionOfConsole(c, m->SID);
    if (!s) return;
    if (AgentPeer* a = online(s->deviceId)) a->send(proto::bye(s->sid, ""));
    logf("Tehničar je završio sesiju %s", s->sid.c_str());
    eraseSession(m->SID);
  } else {
    fail(m->SID, "nepoznata vrsta poruke: " + quote(m->Type));
  }
}

// Passes a connect request through checks in a fixed order: this console's rate, its address's
// rate, the form of the ID, the number waiting, the device, then the token. A refusal after the
// second check leaves the address's token spent, so malformed IDs and unknown devices use it up as
// wrong passwords do.
void Relay::onConsoleConnect(ConsolePeer& c, const proto::Msg& m) {
  std::string id = ungroupID(m.ID);
  auto fail = [&](const std::string& err) {
    proto::Msg e;
    e.Type = "error";
    e.ID = id;
    e.Error = err;
    c.send(e);
  };
  auto self = std::static_pointer_cast<ConsolePeer>(c.shared_from_this());
  auto now = SteadyClock::now();
  auto retry = [](SteadyClock::duration d) {
    return formatDuration(std::chrono::ceil<std::chrono::seconds>(d));
  };
  // A console that asks faster than a technician types is a script.
  if (!self->connects.take(cfg_.connectConsole, now)) {
    ++self->refused;
    if (now - self->reported >= RateLimit::kReportEvery) {
      logf(
          "Konzola %s šalje previše zahtjeva za spajanje: odbijeno %d (dopušteno %d odjednom i "
          "još jedan svakih %s)",
          c.address().c_str(), self->refused, cfg_.connectConsole.burst,
          durationText(cfg_.connectConsole.every).c_str());
      self->refused = 0;
      self->reported = now;
    }
    return fail("previše zahtjeva s ove konzole, pokušajte ponovno za " +
                retry(self->connects.wait(cfg_.connectConsole, now)));
  }
  // Every request counts against its address until the device approves it:
  // what is left are guessed passwords and probed IDs.
  auto v = connectFails_.take(c.client(), now);
  if (!v.ok) {
    if (v.report) {
      logf(
          "Previše neuspjelih zahtjeva za spajanje s adrese %s: odbijeno %d – pogađanje lozinki "
          "ili ID-ova? (dopušteno %d odjednom i još jedan svakih %s)",
          c.client().c_str(), v.refused, cfg_.connectFails.burst,
          durationText(cfg_.connectFails.every).c_str());
    }
    return fail("previše neuspjelih zahtjeva s ove adrese, pokušajte ponovno za " +
                retry(v.retryAfter));
  }
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    return fail("neispravan ID uređaja: upišite znamenke ID-a");
  }
  // pending rises by one for each session stored below and falls in leavePending(). With
  // maxPending 5, a sixth request is refused until one of the five is answered or ends.
  if (self->pending >= cfg_.maxPending) {
    return fail(sprintf("previše zahtjeva na čekanju (najviše %d): pričekajte odgovor uređaja",
                        cfg_.maxPending));
  }
  // Unknown and offline devices look alike, so that nobody learns which IDs
  // exist by asking.
  Device* d = store_.find(id);
  AgentPeer* a = d ? online(id) : nullptr;
  if (!a) {
    return fail(
        sprintf("nepoznat ID uređaja %s ili uređaj nije spojen na server", groupID(id).c_str()));
  }

  // With a technician token the agent asks for no password.
  bool byToken = !m.Token.empty();
  if (byToken) {
    if (!secretInList(m.Token, cfg_.techTokens)) return fail("token tehničara nije valjan");
    if (!d->managed) {
      return fail(
          sprintf("uređaj %s nije upravljani uređaj: spojite se lozinkom", groupID(id).c_str()));
    }
  }
  // A password sent along with a valid technician token is not passed on; the agent gets
  // Authorized instead.
  proto::Msg req = proto::connect(randomHex(16), byToken ? "" : m.Password);
  req.Authorized = byToken;
  req.Technician = m.Technician;
  req.ICEServers = cfg_.ice;
  RelayedSession s;
  s.sid = req.SID;
  s.deviceId = id;
  s.technician = m.Technician;
  s.console = self;
  s.consoleAddress = c.address();
  s.client = c.client();
  s.expires = SteadyClock::now() + cfg_.pendingTimeout;
  sessions_[s.sid] = s;
  ++self->pending;
  armExpiry(s.expires);

  proto::Msg ack;
  ack.Type = "connecting";
  ack.ID = id;
  ack.SID = req.SID;
  // The acknowledgement is sent before the agent is asked, so the console has the SID ahead of any
  // relayed auth.
  c.send(ack);
  a->send(req);
  logf("Tehničar %s traži spajanje na %s (%s) – sesija %s, konzola %s", who(m.Technician).c_str(),
       groupID(id).c_str(), req.Authorized ? "ERP" : "ID + lozinka", req.SID.c_str(),
       c.address().c_str());
}

// Ends this console's sessions in any state, running ones included, unlike agentClosed(), which
// leaves answered ones alone. Agents still online get a bye for each.
void Relay::consoleClosed(ConsolePeer& c) {
  for (auto s = sessions_.begin(); s != sessions_.end();) {
    if (s->second.console.lock().get() != &c) {
      ++s;
      continue;
    }
    if (AgentPeer* a = online(s->second.deviceId)) a->send(proto::bye(s->second.sid, ""));
    logf("Tehničar je napustio sesiju %s", s->second.sid.c_str());
    s = eraseSession(s);
  }
  for (auto it = consoles_.begin(); it != consoles_.end(); ++it) {
    if (it->get() == &c) {
      // Comes last because consoles_ may hold the last shared_ptr to c; c must not be used after
      // this.
      consoles_.erase(it);
      break;
    }
  }
}

}  // namespace zevrin::signal
