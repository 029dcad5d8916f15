/*
 * Keeps the agent registered with the signalling server: loop() calls run() again and again, and
 * run() dials cur_, sends "register" and hands the messages it reads to hooks_.onMessage until the
 * link fails or is closed. Other threads reach the link through ws_ under wsMu_, which run() sets
 * after a dial and clears at its end. A full stop sets stop_ first and closes the link second;
 * that order lets no new connection slip past it.
 */
#include "agent/server_connection.h"

#include "agent/version.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "proto/limits.h"

namespace zevrin {

using namespace std::chrono_literals;

// run() attaches this to the server's text and loop() finds it with is(), so loop() does not
// depend on the wording.
const Error& errFatal() {
  static const Error e = Error::make("fatal");
  return e;
}

ServerConnection::ServerConnection(const options& opt, IdentityStore& identity, Clock& clock,
                                   Dialer dial, std::string operatorDomains, Hooks hooks)
    : opt_(opt),
      identity_(identity),
      clock_(clock),
      dial_(std::move(dial)),
      operatorDomains_(std::move(operatorDomains)),
      hooks_(std::move(hooks)),
      cur_(opt.Server) {}

// The thread in loop() is not joined here: it must have left loop() before the object goes.
ServerConnection::~ServerConnection() {
  stopLoop();
  moves_.joinAll();
}

std::string ServerConnection::serverURL() {
  std::lock_guard<std::mutex> lk(srvMu_);
  return cur_;
}

// Takes effect at the next dial; a connection that is up stays on the old address until closeWS().
void ServerConnection::setServerURL(const std::string& url) {
  std::lock_guard<std::mutex> lk(srvMu_);
  cur_ = url;
}

void ServerConnection::pause(Clock::duration d) {
  if (stop_) return;
  // A clock of the tests' own moves at once; the real one is waited on here,
  // where a stop can cut the wait short.
  if (&clock_ != &systemClock()) {
    clock_.sleep(d);
    return;
  }
  std::unique_lock<std::mutex> lk(waitMu_);
  waitCv_.wait_for(lk, d, [&] { return stop_.load(); });
}

void ServerConnection::stopDialing() {
  {
    // Set under waitMu_: otherwise the stop could fall between pause()'s test of stop_ and its
    // wait, the notify would be lost and the wait would run its full time, up to 10 min.
    std::lock_guard<std::mutex> lk(waitMu_);
    stop_ = true;
  }
  waitCv_.notify_all();
}

void ServerConnection::stopLoop() {
  stopDialing();
  closeWS();
}

Error ServerConnection::loop() {
  auto backoff = std::chrono::seconds(1);
  int shortAttempts = 0;
  while (!stop_) {
    while (paused_ && !stop_) pause(1s);
    if (stop_) break;
    auto start = clock_.now();
    Error err = run();
    if (stop_) break;
    if (paused_) continue;
    if (err.is(errFatal())) {
      if (!opt_.Service) {
        logf("Prekidam: %s", err.text().c_str());
        return err;
      }
      logf("%s – ponovno za 10 min", err.text().c_str());
      pause(10min);
      continue;
    }
    if (clock_.now() - start > 30s) {
      backoff = 1s;
      shortAttempts = 0;
    } else {
      ++shortAttempts;
      agentConfig cfg = identity_.config();
      // The sixth short run in a row switches: with Server A and PrevServer B, six on A lead to B
      // and six more lead back to A. Only cur_ changes, not the stored configuration.
      if (shortAttempts > 5 && !cfg.PrevServer.empty()) {
        std::string cur = serverURL();
        std::string target = cur == cfg.PrevServer ? cfg.Server : cfg.PrevServer;
        logf("Server %s nije dostupan – pokušavam %s", cur.c_str(), target.c_str());
        setServerURL(target);
        shortAttempts = 0;
      }
    }
    logf("Veza sa serverom: %s – ponovno za %s", err.text().c_str(),
         formatDuration(backoff).c_str());
    if (hooks_.onLinkChange) hooks_.onLinkChange();
    pause(backoff);
    // Waits after short runs: 1, 2, 4, 8, 16, then 30 s.
    backoff = std::min(backoff * 2, std::chrono::seconds(30));
  }
  return {};
}

Error ServerConnection::run() {
  if (!dial_) return Error::make("nema načina spajanja na server");
  auto dialed = dial_(serverURL() + "/ws/agent");
  if (!dialed.ok()) return dialed.error();
  std::shared_ptr<ServerLink> link = *dialed;
  {
    std::lock_guard<std::mutex> lk(wsMu_);
    // A stop that came during the dial has found no connection to close.
    if (stop_) {
      link->close();
      return Error::make("veza zatvorena");
    }
    ws_ = link;
  }
  proto::Msg reg;
  reg.Type = "register";
  {
    agentConfig cfg = identity_.config();
    reg.ID = cfg.ID;
    reg.Secret = cfg.Secret;
  }
  reg.EnrollKey = opt_.EnrollKey;
  reg.Name = hooks_.hostname ? hooks_.hostname() : "";
  reg.OS = platformString();
  reg.Version = kVersion;
  reg.Quick = opt_.Quick;
  Error err = send(reg);
  while (err.ok()) {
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
    // A text over its limit is as malformed as a value of the wrong type.
    if (Error e = proto::checkSizes(*msg); !e.ok()) {
      err = Error::wrap("neispravna poruka servera", e);
      break;
    }
    if (msg->Type == "error") {
      logf("Server javlja grešku: %s", msg->Error.c_str());
      // The error set here ends the while loop; after other "error" messages err stays ok and
      // reading goes on.
      if (contains(msg->Error, "enroll")) err = Error::withText("fatal: " + msg->Error, errFatal());
      continue;
    }
    if (hooks_.onMessage) hooks_.onMessage(*msg);
  }
  {
    std::lock_guard<std::mutex> lk(wsMu_);
    if (ws_ == link) ws_.reset();
  }
  link->close();
  return err;
}

Error ServerConnection::send(const proto::Msg& m) {
  std::shared_ptr<ServerLink> link;
  {
    std::lock_guard<std::mutex> lk(wsMu_);
    // The copy keeps the link alive through the write even if run() clears ws_ meanwhile.
    link = ws_;
  }
  if (!link) return Error::make("nema veze sa serverom");
  return link->writeText(proto::encode(m) + "\n", 10s);
}

void ServerConnection::closeWS() {
  std::shared_ptr<ServerLink> link;
  {
    std::lock_guard<std::mutex> lk(wsMu_);
    link = ws_;
  }
  if (link) link->close();
}

bool ServerConnection::connected() {
  std::lock_guard<std::mutex> lk(wsMu_);
  return ws_ != nullptr;
}

void ServerConnection::finishMoves() {
  moves_.joinAll();
}

}  // namespace zevrin
