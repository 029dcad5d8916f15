/*
 * Turns an approved offer into a running session and takes it down again. onOffer claims the
 * pending approval, newSession builds the peer connection and the answer, and the answer is sent
 * only after the session book has accepted the session. onChannel then wires up each data channel
 * by its label. The callbacks stored in the connection and its channels hold weak pointers,
 * because the session owns those objects and strong ones would form a cycle. Failures, the set-up
 * timer and the closing of the screen channel all lead to close(), where closed_ lets only the
 * first caller through.
 */
#include "session/session.h"

#include <cstdlib>

#include "agent/version.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "local/pipe_client.h"
#include "local/pipe_names.h"
#include "proto/messages.h"

namespace zevrin {

using namespace std::chrono_literals;

namespace {

// Only "token" counts as the ERP path; every other method, an empty one included, is shown as ID
// and password.
std::string methodLabel(const std::string& method) {
  return method == "token" ? "ERP" : "ID + lozinka";
}

// Local addresses that may be offered as host candidates ("," separated),
// from the environment; empty: every address.
std::vector<std::string> hostAddressSetting() {
  std::vector<std::string> out;
  if (const char* v = std::getenv("ZEVRIN_ICE_ADDRESSES")) {
    std::string s = v;
    // Commas become spaces before the split, so addresses separated by commas, spaces or both are
    // read alike.
    for (char& c : s)
      if (c == ',') c = ' ';
    out = splitFields(s);
  }
  return out;
}

// The screen data channel as the streamer sees it.
class ScreenDataChannel : public ScreenChannel {
 public:
  explicit ScreenDataChannel(std::shared_ptr<webrtc::DataChannel> ch) : ch_(std::move(ch)) {}
  bool isOpen() const override { return ch_->readyState() == webrtc::ChannelState::Open; }
  Error sendBinary(std::string_view bytes) override { return ch_->sendBinary(bytes); }
  uint64_t bufferedAmount() const override { return ch_->bufferedAmount(); }

 private:
  // Shared ownership: the channel object stays valid for as long as the streamer uses this
  // adapter, even after the session has cleared channels_.
  std::shared_ptr<webrtc::DataChannel> ch_;
};

}  // namespace

// Leaves pc_ empty. newSession sets it before any callback is registered, and logRoute and the
// set-up timer use it without a null check.
Session::Session(std::shared_ptr<Agent> a, std::string sid, std::string technician,
                 std::string method)
    : a_(std::move(a)),
      sid_(std::move(sid)),
      technician_(std::move(technician)),
      method_(std::move(method)),
      start_(std::chrono::steady_clock::now()) {
  const options& o = a_->opt();
  streamer_ = std::make_unique<streamer>(o.Quality, o.FPS, o.Verbose);
  input_ = std::make_unique<inputState>(o.Verbose);
}

Session::~Session() = default;

void onOffer(const std::shared_ptr<Agent>& a, const proto::Msg& m, const PeerFactory& factory) {
  auto bye = [&](const std::string& err) {
    // Without a server link there is nobody to tell.
    a->connection().send(proto::bye(m.SID, err)).ignore();
  };
  // The approval must already exist under this session id. An offer with an unknown id is answered
  // with a bye before any connection is created.
  auto pending = a->authoriser().takePending(m.SID);
  if (!pending) {
    bye("nepoznata sesija");
    return;
  }
  auto made = newSession(a, m.SID, *pending, m.SDP, factory);
  if (!made.ok()) {
    logf("WebRTC: %s", made.error().text().c_str());
    bye("agent: " + made.error().text());
    return;
  }
  auto [s, answer] = *made;
  // Ended while the answer was being prepared: on this side (already logged,
  // bye sent), by the technician, or by a stop of the agent.
  switch (a->sessionBook().add(m.SID, s)) {
    case SessionBook::Listing::Listed:
      break;
    case SessionBook::Listing::Stopping:
      // The connection already exists here, so a session that the book refused must still go
      // through close(). The technician is told in this case, but not in the next one, where the
      // technician ended it.
      s->close(a->sessionBook().stopReason(), true);
      return;
    case SessionBook::Listing::Closed:
    case SessionBook::Listing::EndedByServer:
      s->close("tehničar je prekinuo sesiju", false);
      return;
  }
  // With an ID and password no technician name may be known, so a general phrase stands in for it
  // in the log and the notice.
  std::string who = s->technician().empty() ? "netko s ID-om i lozinkom" : s->technician();
  logf("*** SPOJEN: %s (%s) – sesija %s ***", who.c_str(), methodLabel(pending->method).c_str(),
       m.SID.c_str());
  a->updateTitle();
  a->sessionNotice(sprintf("Udaljena podrška: %s se spojio na ovo računalo (%s).",
                           upperFirst(who).c_str(),
                           clockHM(std::chrono::system_clock::now()).c_str()));
  // The bye would take the same link that has just failed, so the session is closed without one.
  if (!a->connection().send(proto::answer(m.SID, answer)).ok())
    s->close("signalizacija nije dostupna", false);
}

// Returns the session together with the SDP answer, or an error after closing the connection. The
// caller still has to enter the session in the book and send the answer. It blocks while ICE
// candidates are gathered, for up to 10 s.
Result<std::pair<std::shared_ptr<Session>, std::string>> newSession(const std::shared_ptr<Agent>& a,
                                                                    const std::string& sid,
                                                                    const pendingSession& pending,
                                                                    const std::string& offer,
                                                                    const PeerFactory& factory) {
  webrtc::Config cfg;
  for (auto& s : pending.ice) {
    webrtc::IceServer one;
    one.urls = s.URLs;
    one.username = s.Username;
    // Left unset when empty: a STUN entry needs no credential.
    if (!s.Credential.empty()) one.credential = s.Credential;
    cfg.iceServers.push_back(std::move(one));
  }
  cfg.hostAddresses = hostAddressSetting();
  // An empty factory selects the built-in WebRTC stack.
  auto pc = factory ? factory(cfg) : webrtc::newPeerConnection(cfg);
  if (!pc.ok()) return pc.error();

  // Must be owned by a shared_ptr: onChannel and setResolution call weak_from_this(), which gives
  // an empty pointer otherwise.
  auto s = std::make_shared<Session>(a, sid, pending.technician, pending.method);
  s->pc_ = *pc;
  std::weak_ptr<Session> weak = s;
  // Tells the technician which codec is in use; "err" is added only when there is an error to
  // report.
  s->streamer_->notify = [weak](const std::string& codec, const Error& err) {
    auto self = weak.lock();
    if (!self) return;
    json::Value v = {{"t", "codec"}, {"c", codec}};
    if (!err.ok()) v["err"] = err.text();
    self->sendCtrl(json::encode(v));
  };
  // The handlers are registered before the offer is applied, so that no channel or state change of
  // the negotiation can arrive without a receiver.
  s->pc_->onDataChannel([weak](std::shared_ptr<webrtc::DataChannel> ch) {
    if (auto self = weak.lock()) self->onChannel(std::move(ch));
  });
  s->pc_->onStateChange([weak](webrtc::PeerState st) {
    if (auto self = weak.lock()) self->onState(st);
  });

  auto fail = [&](const Error& e) -> Result<std::pair<std::shared_ptr<Session>, std::string>> {
    // Never live: closing the connection must not end it as a session (no
    // second "bye", no clean-up of what it never held).
    s->closed_ = true;
    s->pc_->close();
    return e;
  };
  // WebRTC fixes this order: an answer can only be created for an applied offer, and gathering
  // starts once the local description is set.
  if (Error e = s->pc_->setRemoteDescription(offer); !e.ok()) return fail(e);
  auto answer = s->pc_->createAnswer();
  if (!answer.ok()) return fail(answer.error());
  if (Error e = s->pc_->setLocalDescription(*answer); !e.ok()) return fail(e);
  if (!s->pc_->waitGatheringComplete(10s))
    logf("Sesija %s: ICE prikupljanje traje predugo, šaljem što imam", sid.c_str());

  // Checked once, 45 s after the set-up. A connection that stands by then is left alone, and
  // onState handles its later failure.
  a->timers().after(45s, [weak] {
    auto self = weak.lock();
    // Closed on a task: its bye may wait on the server, the timers may not.
    if (self && self->pc_->state() != webrtc::PeerState::Connected)
      self->a_->tasks().spawn(
          [self] { self->close("WebRTC veza nije uspostavljena na vrijeme", true); });
  });
  // Read back from the connection instead of using *answer, because the local description also
  // contains the candidates gathered meanwhile.
  return std::make_pair(s, s->pc_->localDescription());
}

void Session::onChannel(std::shared_ptr<webrtc::DataChannel> ch) {
  std::string label = ch->label();
  std::weak_ptr<Session> weak = weak_from_this();
  if (label == "ctrl") {
    {
      // sendCtrl reads ctrl_ from other threads, so it is replaced under the lock.
      std::lock_guard<std::mutex> lk(ctrlMu_);
      ctrl_ = ch;
    }
    // The stack may hand the channel over open and still fire its open event.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto opened = [weak, once] {
      auto self = weak.lock();
      if (!self || once->exchange(true)) return;
      self->sendInfo();
      self->sendDisplays();
      // In view-only mode the clipboard is never watched, which matches handleCtrl ignoring "clip"
      // messages and sendInfo leaving out "clip".
      if (!self->a_->opt().NoInput)
        self->clip_.startClipboard([weak](const std::string& m) {
          if (auto s = weak.lock()) s->sendCtrl(m);
        });
    };
    ch->onOpen(opened);
    ch->onMessage([weak](std::string_view data, bool) {
      if (auto self = weak.lock()) self->onCtrl(data);
    });
    // Asked after onOpen is set. A channel that opens in between triggers both paths and once
    // drops the second; asking first could miss the event altogether.
    if (ch->readyState() == webrtc::ChannelState::Open) opened();
  } else if (label == "screen") {
    auto once = std::make_shared<std::atomic<bool>>(false);
    // The channel stores this handler, so a shared pointer to the channel in it would keep the
    // channel alive through itself.
    auto opened = [weak, once, w = std::weak_ptr<webrtc::DataChannel>(ch)] {
      auto self = weak.lock();
      auto chan = w.lock();
      if (!self || !chan || once->exchange(true)) return;
      // Runs as a task so that the channel's callback returns at once. The task holds the session
      // until run() returns; close() ends the stream with stop().
      self->a_->tasks().spawn(
          [self, chan] { self->streamer_->run(std::make_shared<ScreenDataChannel>(chan)); });
    };
    ch->onOpen(opened);
    // Losing the screen channel ends the whole session. The "ctrl" channel gets no such handler
    // here.
    ch->onClose([weak] {
      if (auto self = weak.lock()) self->close("kanal slike zatvoren", true);
    });
    if (ch->readyState() == webrtc::ChannelState::Open) opened();
  } else if (label == "file") {
    // The refused channel is closed and the method returns before channels_, so the session keeps
    // no reference to it.
    if (a_->opt().NoInput) {
      logf("Prijenos datoteka nije dopušten (samo gledanje)");
      ch->close();
      return;
    }
    // The task starter captures the agent instead of the session: the session owns files_, and a
    // strong pointer back to it would form a cycle.
    auto a = a_;
    files_ = files::newFileChannel(ch, {files::agentUserLookup(a_->opt().Demo),
                                        [a](std::function<void()> fn) { a->tasks().spawn(fn); }});
  } else {
    logf("Nepoznat DataChannel %s", quote(label).c_str());
    return;
  }
  std::lock_guard<std::mutex> lk(ctrlMu_);
  // Closed channels are dropped whenever a new one is added, so channels opened one after another
  // do not pile up.
  std::erase_if(channels_, [](auto& c) { return c->readyState() == webrtc::ChannelState::Closed; });
  channels_.push_back(std::move(ch));
}

void Session::onState(webrtc::PeerState st) {
  if (a_->opt().Verbose) logf("Sesija %s: WebRTC %s", sid_.c_str(), webrtc::stateName(st));
  switch (st) {
    case webrtc::PeerState::Connected:
      logRoute();
      break;
    case webrtc::PeerState::Failed:
      close("WebRTC veza nije uspjela", true);
      break;
    // Also reported after the session's own close() has closed the connection; closed_ is set by
    // then and the second call returns at once.
    case webrtc::PeerState::Closed:
      close("WebRTC veza zatvorena", true);
      break;
    // Other states need no action. A disconnected WebRTC connection, for one, can recover by
    // itself, and if it does not, Failed follows.
    default:
      break;
  }
}

void Session::logRoute() {
  auto pair = pc_->selectedPair();
  if (!pair) return;
  // One relayed end is enough: local "host" with remote "relay" still goes through TURN.
  bool relay = pair->localType == "relay" || pair->remoteType == "relay";
  logf("Sesija %s: veza uspostavljena %s", sid_.c_str(),
       relay ? "preko TURN relaya" : "izravno (P2P)");
}

void Session::sendInfo() {
  std::vector<std::string> caps = {"h264"};
  // Clipboard and file transfer are announced only when input is allowed, since onChannel refuses
  // both in view-only mode.
  if (!a_->opt().NoInput) caps = {"h264", "clip", "file"};
  json::Value v = {
      {"t", "info"}, {"name", a_->hostname()}, {"os", platformString()}, {"caps", caps}};
  sendCtrl(json::encode(v));
}

void Session::sendCtrl(const std::string& text) {
  std::shared_ptr<webrtc::DataChannel> ch;
  {
    // The lock covers only the copy of the pointer. Sending happens outside it, so a slow send
    // does not hold up onChannel or close().
    std::lock_guard<std::mutex> lk(ctrlMu_);
    ch = ctrl_;
  }
  if (!ch || ch->readyState() != webrtc::ChannelState::Open) return;
  ch->sendText(text).ignore();  // a channel closing meanwhile drops it
}

void Session::close(const std::string& reason, bool notify) {
  // The state callback, the screen channel, the set-up timer and the agent may all call this at
  // once. The exchange picks one caller; the others return without waiting for the clean-up to
  // finish.
  if (closed_.exchange(true)) return;
  streamer_->stop();
  clip_.stopClipboard();
  input_->releaseAll();
  a_->resolutions().restoreResolutions(sid_);
  auto pc = pc_;
  // close() may be running inside a callback of this very connection, so the connection is closed
  // on a task. The captured pointer keeps it alive until then.
  if (pc) a_->tasks().spawn([pc] { pc->close(); });
  // Passes itself along with the id, because close() also runs for sessions that the book never
  // accepted.
  a_->removeSession(sid_, this);
  // Without a server link there is nobody to tell.
  if (notify) a_->connection().send(proto::bye(sid_, reason)).ignore();
  logf("*** ODSPOJEN: %s – %s (trajanje %s) ***",
       technician_.empty() ? "ID + lozinka" : technician_.c_str(), reason.c_str(),
       formatDurationRounded(std::chrono::steady_clock::now() - start_).c_str());
  std::lock_guard<std::mutex> lk(ctrlMu_);
  channels_.clear();
}

Error sendCtrlAltDel(bool quick) {
  // Only the error half of the pipe's reply matters. A missing pipe server is turned into a
  // sentence for the technician, which handleCtrl sends on; other errors pass through unchanged.
  Error e = local::queryPipeAt(local::servicePipePath(quick), "sas").second;
  if (e.is(local::errNoPipeServer()))
    return Error::make("Ctrl+Alt+Del radi samo kad je agent instaliran kao servis");
  return e;
}

}  // namespace zevrin
