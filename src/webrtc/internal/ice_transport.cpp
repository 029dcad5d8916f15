#include "webrtc/internal/ice_transport.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include <nice/agent.h>

#include "core/log.h"
#include "webrtc/internal/turn_tls.h"

namespace zevrin::webrtc {
namespace {

constexpr guint kComponent = 1;
constexpr size_t kMaxPendingOut = 256;
// libnice gives up on a pair after three retransmissions (about 2 s) and on
// the component once it has been idle, with every pair failed, for this long.
// A console may apply the answer, and start its own checks, well after our
// first ones went unanswered: the session gives the connection 45 s from the
// answer, which itself may wait 10 s for gathering, so ICE must not report
// failure before 55 s have passed. The retransmissions stay as they are: they
// also pace the STUN and TURN requests of gathering, which must end early.
constexpr guint kIdleTimeoutMs = 55000;

const char* candidateType(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "host";
}

std::string addressText(const NiceAddress& a) {
  char buf[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, buf);
  std::string s = buf;
  if (nice_address_ip_version(&a) == 6) s = "[" + s + "]";
  return s + ":" + std::to_string(nice_address_get_port(&a));
}

// A numeric address for host (IPv4 preferred), or empty.
std::string resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  std::string v4, v6;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    if (ai->ai_family == AF_INET && v4.empty()) v4 = buf;
    if (ai->ai_family == AF_INET6 && v6.empty()) v6 = buf;
  }
  freeaddrinfo(res);
  return v4.empty() ? v6 : v4;
}

}  // namespace

struct IceAgentLoop {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  NiceAgent* agent = nullptr;
  // TURN over TLS (turns:): libnice's TCP connections to these relays are
  // carried over TLS to the servers. They outlive the agent's close, which
  // frees the allocations through them.
  std::vector<std::unique_ptr<TurnTlsRelay>> tlsRelays;
  ~IceAgentLoop() {
    if (agent) g_object_unref(agent);
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
    tlsRelays.clear();  // after the agent, whose sockets are gone now
  }
};

Result<IceUrl> parseIceUrl(const std::string& url) {
  IceUrl u;
  std::string rest;
  auto starts = [&](const char* p) { return url.compare(0, std::strlen(p), p) == 0; };
  if (starts("stun:")) {
    u.kind = IceUrl::Stun;
    rest = url.substr(5);
  } else if (starts("stuns:")) {
    return Error::make("ICE poslužitelj: stuns nije podržan: " + url);
  } else if (starts("turn:")) {
    u.kind = IceUrl::Turn;
    rest = url.substr(5);
  } else if (starts("turns:")) {
    u.kind = IceUrl::Turns;
    u.port = 5349;
    u.tcp = true;
    rest = url.substr(6);
  } else {
    return Error::make("ICE poslužitelj: nepoznata shema: " + url);
  }
  if (rest.compare(0, 2, "//") == 0) rest = rest.substr(2);
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string portText;
  if (!rest.empty() && rest[0] == '[') {
    auto e = rest.find(']');
    if (e == std::string::npos) return Error::make("ICE poslužitelj: neispravna adresa: " + url);
    u.host = rest.substr(1, e - 1);
    if (e + 1 < rest.size()) {
      if (rest[e + 1] != ':') return Error::make("ICE poslužitelj: neispravna adresa: " + url);
      portText = rest.substr(e + 2);
    }
  } else if (auto c = rest.rfind(':'); c != std::string::npos) {
    u.host = rest.substr(0, c);
    portText = rest.substr(c + 1);
  } else {
    u.host = rest;
  }
  if (u.host.empty()) return Error::make("ICE poslužitelj: nema adrese: " + url);
  if (!portText.empty()) {
    char* end = nullptr;
    unsigned long p = std::strtoul(portText.c_str(), &end, 10);
    if (*end != 0 || p == 0 || p > 65535)
      return Error::make("ICE poslužitelj: neispravan port: " + url);
    u.port = static_cast<uint16_t>(p);
  }
  if (!query.empty()) {
    if (u.kind == IceUrl::Stun) return Error::make("ICE poslužitelj: neispravan STUN URL: " + url);
    if (query == "transport=udp") {
      if (u.kind == IceUrl::Turns)
        return Error::make("ICE poslužitelj: turns preko UDP-a nije podržan: " + url);
      u.tcp = false;
    } else if (query == "transport=tcp") {
      u.tcp = true;
    } else {
      return Error::make("ICE poslužitelj: nepoznat parametar: " + url);
    }
  }
  return u;
}

Result<std::unique_ptr<IceTransport>> IceTransport::create(const Config& cfg) {
  std::unique_ptr<IceTransport> t(new IceTransport());
  if (Error e = t->init(cfg); !e.ok()) return e;
  return t;
}

Error IceTransport::init(const Config& cfg) {
  glib_ = std::make_shared<IceAgentLoop>();
  glib_->ctx = g_main_context_new();
  glib_->loop = g_main_loop_new(glib_->ctx, FALSE);
  glib_->agent = nice_agent_new_full(glib_->ctx, NICE_COMPATIBILITY_RFC5245,
                                     NICE_AGENT_OPTION_CONSENT_FRESHNESS);
  NiceAgent* agent = glib_->agent;
  if (!agent) return Error::make("ICE: libnice agent nije stvoren");
  g_object_set(G_OBJECT(agent), "controlling-mode", FALSE, "ice-tcp", FALSE, "upnp", FALSE,
               "idle-timeout", kIdleTimeoutMs, nullptr);

  for (const auto& a : cfg.hostAddresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.c_str()))
      return Error::make("ICE: neispravna lokalna adresa " + a);
    nice_agent_add_local_address(agent, &addr);
  }

  stream_ = nice_agent_add_stream(agent, 1);
  if (stream_ == 0) return Error::make("ICE: tok nije stvoren");
  nice_agent_set_stream_name(agent, stream_, "application");

  bool haveStun = false;
  for (const auto& server : cfg.iceServers) {
    for (const auto& url : server.urls) {
      auto u = parseIceUrl(url);
      if (!u.ok()) {
        logf("WebRTC: %s", u.error().text().c_str());
        continue;
      }
      std::string ip = resolve(u->host);
      if (ip.empty()) {
        logf("WebRTC: ICE poslužitelj %s: adresa nije pronađena", url.c_str());
        continue;
      }
      if (u->kind == IceUrl::Stun) {
        if (haveStun) continue;  // libnice uses one STUN server
        g_object_set(G_OBJECT(agent), "stun-server", ip.c_str(), "stun-server-port", (guint)u->port,
                     nullptr);
        haveStun = true;
      } else {
        // libnice's own TLS relay type sends STUN in the clear: turns: goes
        // to it as TURN over TCP through a TLS relay of ours instead.
        NiceRelayType type = u->tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
        std::string relayIp = ip;
        uint16_t relayPort = u->port;
        if (u->kind == IceUrl::Turns) {
          auto relay = TurnTlsRelay::start(u->host, ip, u->port, url);
          if (!relay.ok()) {
            logf("WebRTC: TURN poslužitelj %s: %s", url.c_str(), relay.error().text().c_str());
            continue;
          }
          relayIp = "127.0.0.1";
          relayPort = (*relay)->port();
          glib_->tlsRelays.push_back(std::move(*relay));
        }
        if (!nice_agent_set_relay_info(agent, stream_, kComponent, relayIp.c_str(), relayPort,
                                       server.username.c_str(), server.credential.c_str(), type))
          logf("WebRTC: TURN poslužitelj %s nije prihvaćen", url.c_str());
      }
    }
  }

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent, stream_, &ufrag, &pwd))
    return Error::make("ICE: nema lokalnih vjerodajnica");
  ufrag_ = ufrag;
  pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);

  g_signal_connect(G_OBJECT(agent), "component-state-changed", G_CALLBACK(onComponentState), this);
  g_signal_connect(G_OBJECT(agent), "candidate-gathering-done", G_CALLBACK(onGathering), this);
  nice_agent_attach_recv(agent, stream_, kComponent, glib_->ctx,
                         reinterpret_cast<NiceAgentRecvFunc>(&IceTransport::onRecv), this);

  thread_ = Thread([g = glib_] {
    g_main_context_push_thread_default(g->ctx);
    g_main_loop_run(g->loop);
    g_main_context_pop_thread_default(g->ctx);
    // The agent has closed (its TURN allocations freed) or given up on it.
    for (auto& r : g->tlsRelays) r->stop();
  });
  return {};
}

IceTransport::~IceTransport() {
  close();
}

void IceTransport::setCallbacks(Callbacks cb) {
  onPacket_.set(std::move(cb.onPacket));
  onState_.set(std::move(cb.onState));
}

Error IceTransport::start(const std::string& ufrag, const std::string& pwd,
                          const std::vector<std::string>& candidates) {
  if (!nice_agent_set_remote_credentials(glib_->agent, stream_, ufrag.c_str(), pwd.c_str()))
    return Error::make("ICE: udaljene vjerodajnice nisu prihvaćene");
  // Before gathering: libnice would wait without end on a TLS relay whose
  // server cannot be reached, and skips one that refuses it.
  for (auto& r : glib_->tlsRelays) r->waitReady();
  if (!nice_agent_gather_candidates(glib_->agent, stream_))
    return Error::make("ICE: prikupljanje kandidata nije pokrenuto (nema lokalnih adresa?)");
  GSList* list = nullptr;
  for (const auto& line : candidates) {
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(glib_->agent, stream_, line.c_str());
    if (!c) {
      logf("WebRTC: kandidat nije razumljiv: %s", line.c_str());
      continue;
    }
    list = g_slist_append(list, c);
  }
  if (list) {
    int n = nice_agent_set_remote_candidates(glib_->agent, stream_, kComponent, list);
    if (n < 0) logf("WebRTC: udaljeni kandidati nisu prihvaćeni");
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  }
  return {};
}

std::vector<std::string> IceTransport::localCandidates() {
  std::vector<std::string> out;
  GSList* list = nice_agent_get_local_candidates(glib_->agent, stream_, kComponent);
  for (GSList* i = list; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    gchar* sdp = nice_agent_generate_local_candidate_sdp(glib_->agent, c);
    if (sdp) out.push_back(sdp);
    g_free(sdp);
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  return out;
}

bool IceTransport::gatheringDone() const {
  std::lock_guard<std::mutex> lk(mu_);
  return gathered_;
}

bool IceTransport::waitGatheringComplete(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return gathered_ || closed_; }) && gathered_;
}

bool IceTransport::send(std::string_view data) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    if (state_ != IceState::Connected && state_ != IceState::Disconnected) {
      // No pair yet (a DTLS answer to an early ClientHello): keep it for later.
      if (pendingOut_.size() < kMaxPendingOut) pendingOut_.emplace_back(data);
      return true;
    }
  }
  int n = nice_agent_send(glib_->agent, stream_, kComponent, static_cast<guint>(data.size()),
                          data.data());
  return n == static_cast<int>(data.size());
}

std::optional<CandidatePair> IceTransport::selectedPair() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return std::nullopt;
  }
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(glib_->agent, stream_, kComponent, &local, &remote) || !local ||
      !remote)
    return std::nullopt;
  CandidatePair p;
  p.localType = candidateType(local->type);
  p.remoteType = candidateType(remote->type);
  p.local = addressText(local->addr);
  p.remote = addressText(remote->addr);
  return p;
}

IceState IceTransport::state() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

void IceTransport::onRecv(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (len > 0) t->onPacket_(std::string_view(buf, len));  // the last use of t
}

void IceTransport::onComponentState(NiceAgent*, unsigned stream, unsigned comp, unsigned state,
                                    void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (stream != t->stream_ || comp != kComponent) return;
  IceState s;
  std::vector<std::string> flush;
  {
    std::lock_guard<std::mutex> lk(t->mu_);
    if (t->closed_) return;
    switch (state) {
      case NICE_COMPONENT_STATE_DISCONNECTED:
        s = t->everConnected_ ? IceState::Disconnected : IceState::New;
        break;
      case NICE_COMPONENT_STATE_GATHERING:
        s = t->everConnected_ ? IceState::Disconnected : IceState::New;
        break;
      case NICE_COMPONENT_STATE_CONNECTING:
        s = t->everConnected_ ? IceState::Disconnected : IceState::Checking;
        break;
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        s = IceState::Connected;
        t->everConnected_ = true;
        flush.swap(t->pendingOut_);
        break;
      case NICE_COMPONENT_STATE_FAILED:
        s = IceState::Failed;
        break;
      default:
        return;
    }
    t->state_ = s;
  }
  for (const auto& p : flush)
    nice_agent_send(t->glib_->agent, t->stream_, kComponent, static_cast<guint>(p.size()),
                    p.data());
  t->onState_(s);  // the last use of t
}

void IceTransport::onGathering(NiceAgent*, unsigned stream, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (stream != t->stream_) return;
  {
    std::lock_guard<std::mutex> lk(t->mu_);
    t->gathered_ = true;
  }
  t->cv_.notify_all();
}

namespace {
gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}
void agentClosed(GObject*, GAsyncResult*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}
struct CloseArgs {
  std::shared_ptr<IceAgentLoop> glib;
  void* transport;
  unsigned stream;
};
// On the loop's thread.
gboolean startClose(gpointer p) {
  std::unique_ptr<CloseArgs> a(static_cast<CloseArgs*>(p));
  NiceAgent* agent = a->glib->agent;
  GMainLoop* loop = a->glib->loop;
  // No callback reaches the transport from here on.
  nice_agent_attach_recv(agent, a->stream, kComponent, a->glib->ctx, nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(agent, a->transport);
  // Frees TURN allocations and ends the agent's sockets; then the loop ends.
  nice_agent_close_async(agent, agentClosed, loop);
  GSource* t = g_timeout_source_new(1500);
  g_source_set_callback(t, quitLoop, loop, nullptr);
  g_source_attach(t, a->glib->ctx);
  g_source_unref(t);
  return G_SOURCE_REMOVE;
}
}  // namespace

void IceTransport::close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    state_ = IceState::Closed;
    pendingOut_.clear();
  }
  cv_.notify_all();
  if (!thread_.joinable()) {
    // init() failed before the loop ran.
    if (glib_ && glib_->agent) g_signal_handlers_disconnect_by_data(glib_->agent, this);
    return;
  }
  // Runs at once when called on the loop's thread (from a callback of this
  // transport): the thread then goes on until the agent has closed and frees
  // the glib objects itself, and join() hands it to the reaper.
  g_main_context_invoke(glib_->ctx, startClose, new CloseArgs{glib_, this, stream_});
  thread_.join();
}

}  // namespace zevrin::webrtc
