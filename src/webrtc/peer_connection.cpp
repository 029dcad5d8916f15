// The peer connection: a chain of transports (ICE -> DTLS -> SCTP), each
// owning the one below, and the data channels that the peer opens.
#include "webrtc/peer_connection.h"

#include <openssl/rand.h>

#include <atomic>
#include <mutex>

#include "core/callback_slot.h"
#include "core/log.h"
#include "webrtc/internal/certificate.h"
#include "webrtc/internal/dtls_transport.h"
#include "webrtc/internal/event_queue.h"
#include "webrtc/internal/ice_transport.h"
#include "webrtc/internal/sctp_association.h"
#include "webrtc/internal/sdp.h"

namespace zevrin::webrtc {

const char* stateName(PeerState s) {
  switch (s) {
    case PeerState::New:
      return "new";
    case PeerState::Connecting:
      return "connecting";
    case PeerState::Connected:
      return "connected";
    case PeerState::Disconnected:
      return "disconnected";
    case PeerState::Failed:
      return "failed";
    case PeerState::Closed:
      return "closed";
  }
  return "?";
}

namespace {

constexpr uint16_t kLocalSctpPort = 5000;
constexpr size_t kMaxMessageSize = 262144;

Error errNoOffer() {
  static const Error e = Error::make("WebRTC: nema ponude za odgovor");
  return e;
}

// The user's callbacks, shared with the closures on the event queue so that
// those stay valid whatever happens to the peer connection.
struct Handlers {
  CallbackSlot<void(std::shared_ptr<DataChannel>)> onChannel;
  CallbackSlot<void(PeerState)> onState;
};

// SCTP over DTLS: owns the DTLS transport (which owns ICE) and the association.
class SctpLink {
 public:
  SctpLink(std::unique_ptr<DtlsTransport> dtls, IceTransport* ice)
      : dtls_(std::move(dtls)), ice_(ice) {}
  ~SctpLink() {
    close();
    assoc_.reset();
    dtls_.reset();
  }
  DtlsTransport& dtls() { return *dtls_; }
  IceTransport& ice() { return *ice_; }  // at the bottom of the chain, owned by dtls_
  void setAssociation(std::unique_ptr<SctpAssociation> a) { assoc_ = std::move(a); }

  // From the DTLS transport (ICE thread, no locks held).
  void fromBelow(std::string_view data) {
    if (assoc_) assoc_->receiveFromBelow(data);
  }
  void dtlsConnected() {
    if (!assoc_) return;
    if (Error e = assoc_->start(); !e.ok())
      logf("WebRTC: SCTP nije pokrenut: %s", e.text().c_str());
  }
  void close() {
    if (closed_.exchange(true)) return;
    if (assoc_) assoc_->close();  // ABORT/SHUTDOWN still goes out over DTLS
    dtls_->close();               // close_notify, then ICE
  }

 private:
  std::unique_ptr<DtlsTransport> dtls_;
  IceTransport* ice_;
  std::unique_ptr<SctpAssociation> assoc_;
  std::atomic<bool> closed_{false};
};

class PeerConnectionImpl final : public PeerConnection {
 public:
  PeerConnectionImpl(std::unique_ptr<IceTransport> ice)
      : handlers_(std::make_shared<Handlers>()),
        events_(std::make_unique<EventQueue>()),
        ice_(std::move(ice)) {
    uint64_t id = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
    sessionId_ = id >> 2;
  }

  ~PeerConnectionImpl() override {
    close();
    link_.reset();
    ice_.reset();
    // Destroyed inside one of its own events, the queue hands its thread to
    // the process's reaper and runs what is left; those closures hold only
    // weak references to the handlers.
    events_.reset();
  }

  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
    handlers_->onChannel.set(std::move(fn));
  }
  void onStateChange(std::function<void(PeerState)> fn) override {
    handlers_->onState.set(std::move(fn));
  }

  Error setRemoteDescription(const std::string& offerSdp) override {
    auto offer = parseOffer(offerSdp);
    if (!offer.ok()) return offer.error();
    std::unique_ptr<IceTransport> ice;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return Error::make("WebRTC: veza je zatvorena");
      if (haveOffer_ || !ice_) return Error::make("WebRTC: ponuda je već postavljena");
      ice = std::move(ice_);
    }
    const OfferDescription& o = *offer;
    bool client = answerSetup(o.setup) == DtlsSetup::Active;
    IceTransport* iceRaw = ice.get();
    auto dtls = DtlsTransport::create(std::move(ice), client, o.fingerprintAlg, o.fingerprint);
    if (!dtls.ok()) return dtls.error();
    auto link = std::make_unique<SctpLink>(std::move(*dtls), iceRaw);
    SctpLink* raw = link.get();

    size_t maxMsg = kMaxMessageSize;
    if (o.maxMessageSize != 0 && o.maxMessageSize < maxMsg) maxMsg = o.maxMessageSize;
    SctpAssociation::Callbacks cb;
    cb.sendDown = [raw](std::string_view packet) { raw->dtls().send(packet); };
    std::weak_ptr<Handlers> wh = handlers_;
    // Posted to the event queue by the SCTP layer: runs there. The
    // association holds the channel until it has closed; after that, only
    // its user does.
    cb.onChannel = [wh](std::shared_ptr<DataChannel> ch) {
      if (auto h = wh.lock()) h->onChannel(std::move(ch));
    };
    cb.onClosed = [] {};
    auto assoc = newSctpAssociation(kLocalSctpPort, o.sctpPort, maxMsg, std::move(cb), *events_);
    if (!assoc.ok()) return Error::wrap("SCTP", assoc.error());
    link->setAssociation(std::move(*assoc));

    raw->dtls().setCallbacks({
        [raw](std::string_view d) { raw->fromBelow(d); },
        [this, raw](DtlsState s, const std::string& why) {
          if (s == DtlsState::Failed && !why.empty()) logf("WebRTC: %s", why.c_str());
          update([&] { dtls_ = s; });  // "connected" is posted before any channel event
          if (s == DtlsState::Connected) raw->dtlsConnected();
        },
        [this](IceState s) { update([&] { iceState_ = s; }); },
    });
    {
      std::lock_guard<std::mutex> lk(mu_);
      offer_ = o;
      haveOffer_ = true;
      link_ = std::move(link);
    }
    if (Error e = raw->ice().start(o.iceUfrag, o.icePwd, o.candidates); !e.ok()) return e;
    return {};
  }

  Result<std::string> createAnswer() override {
    auto a = build(false);
    if (!a.ok()) return a.error();
    return *a;
  }

  Error setLocalDescription(const std::string& answerSdp) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!haveOffer_) return errNoOffer();
    if (answerSdp.find("a=ice-ufrag:" + link_->ice().localUfrag()) == std::string::npos)
      return Error::make("WebRTC: odgovor nije ovog spoja");
    haveLocal_ = true;
    return {};
  }

  bool waitGatheringComplete(std::chrono::milliseconds timeout) override {
    IceTransport* ice = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || !link_) return false;
      ice = &link_->ice();
    }
    return ice->waitGatheringComplete(timeout);
  }

  std::string localDescription() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!haveLocal_) return {};
    }
    auto a = build(true);
    return a.ok() ? *a : std::string();
  }

  PeerState state() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return state_;
  }

  std::optional<CandidatePair> selectedPair() override {
    IceTransport* ice = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || !link_) return std::nullopt;
      ice = &link_->ice();
    }
    return ice->selectedPair();
  }

  void close() override {
    SctpLink* link = nullptr;
    IceTransport* ice = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      closed_ = true;
      link = link_.get();
      ice = ice_.get();
      setStateLocked(PeerState::Closed);
    }
    // Outside the lock: this joins the ICE and DTLS threads, whose callbacks take mu_.
    if (link) link->close();
    if (ice) ice->close();
  }

 private:
  // The answer with the candidates gathered so far; libnice is asked
  // without mu_ held.
  Result<std::string> build(bool withEnd) {
    IceTransport* ice = nullptr;
    OfferDescription offer;
    AnswerParams p;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!haveOffer_) return errNoOffer();
      ice = &link_->ice();
      offer = offer_;
      p.setup = link_->dtls().isClient() ? DtlsSetup::Active : DtlsSetup::Passive;
    }
    auto cert = processCertificate();
    if (!cert.ok()) return cert.error();
    p.fingerprint = (*cert)->fingerprint;
    p.iceUfrag = ice->localUfrag();
    p.icePwd = ice->localPwd();
    p.sctpPort = kLocalSctpPort;
    p.maxMessageSize = kMaxMessageSize;
    p.sessionId = sessionId_;
    bool done = ice->gatheringDone();  // before the list, so that it is complete when done
    p.candidates = ice->localCandidates();
    p.endOfCandidates = withEnd && done;
    return buildAnswer(offer, p);
  }

  template <class F>
  void update(F change) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    change();
    PeerState s;
    if (state_ == PeerState::Failed)
      s = PeerState::Failed;  // no ICE restarts: it stays failed
    else if (iceState_ == IceState::Failed || dtls_ == DtlsState::Failed)
      s = PeerState::Failed;
    else if (iceState_ == IceState::Disconnected)
      s = PeerState::Disconnected;
    else if (iceState_ == IceState::Connected &&
             (dtls_ == DtlsState::Connected || dtls_ == DtlsState::Closed))
      s = PeerState::Connected;
    else if (iceState_ == IceState::New && dtls_ == DtlsState::New)
      s = PeerState::New;
    else
      s = PeerState::Connecting;
    setStateLocked(s);
  }

  void setStateLocked(PeerState s) {
    if (s == state_) return;
    state_ = s;
    std::weak_ptr<Handlers> wh = handlers_;
    events_->post([wh, s] {
      if (auto h = wh.lock()) h->onState(s);
    });
  }

  std::shared_ptr<Handlers> handlers_;
  std::unique_ptr<EventQueue> events_;

  mutable std::mutex mu_;
  std::unique_ptr<IceTransport> ice_;  // until the offer comes; then in link_
  std::unique_ptr<SctpLink> link_;
  OfferDescription offer_;
  bool haveOffer_ = false;
  bool haveLocal_ = false;
  bool closed_ = false;
  uint64_t sessionId_ = 0;
  IceState iceState_ = IceState::New;
  DtlsState dtls_ = DtlsState::New;
  PeerState state_ = PeerState::New;
};

}  // namespace

Result<std::shared_ptr<PeerConnection>> newPeerConnection(const Config& cfg) {
  auto ice = IceTransport::create(cfg);
  if (!ice.ok()) return ice.error();
  return std::shared_ptr<PeerConnection>(std::make_shared<PeerConnectionImpl>(std::move(*ice)));
}

}  // namespace zevrin::webrtc
