/*
 * Runs a DTLS 1.2 session over a DatagramTransport, with OpenSSL reading from a memory BIO and
 * writing through a custom one. Packets, path changes and timers take mu_, advance the session,
 * mostly through pumpLocked(), and collect what happened in an Upcalls. deliver() calls the
 * handlers only after mu_ is released, so a handler may call send() or close(). The peer is
 * identified by the fingerprint given to create(), not by a certificate chain.
 */
#include "webrtc/internal/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/log.h"
#include "webrtc/internal/certificate.h"

namespace zevrin::webrtc {
namespace {

BIO_METHOD* iceBioMethod(int (*write)(BIO*, const char*, int),
                         long (*ctrl)(BIO*, int, long, void*)) {
  // Built once per process: the functions passed by the first call serve all later ones, which
  // works because init() passes the same pair each time.
  static BIO_METHOD* m = [&] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zevrin-ice");
    BIO_meth_set_write(bm, write);
    BIO_meth_set_ctrl(bm, ctrl);
    BIO_meth_set_create(bm, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

constexpr const char* kFingerprintMismatch = "DTLS: otisak certifikata ne odgovara ponudi";
constexpr const char* kHandshakeFailed = "DTLS: rukovanje nije uspjelo: ";

std::string sslErrors() {
  std::string out;
  unsigned long e;
  // ERR_get_error() removes what it returns, so this empties the thread's error queue and a second
  // call in a row gives an empty text.
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

const char* dtlsStateName(DtlsState s) {
  switch (s) {
    case DtlsState::New:
      return "new";
    case DtlsState::Connecting:
      return "connecting";
    case DtlsState::Connected:
      return "connected";
    case DtlsState::Failed:
      return "failed";
    case DtlsState::Closed:
      return "closed";
  }
  return "?";
}

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(
    std::unique_ptr<DatagramTransport> lower, bool client, std::string remoteAlg,
    std::string remoteFingerprint, std::chrono::milliseconds handshakeTimeout) {
  // The object is on the heap before init() runs, because init() stores its address in the SSL,
  // the write BIO and the lower transport's callbacks.
  std::unique_ptr<DtlsTransport> t(new DtlsTransport());
  t->lower_ = std::move(lower);
  t->client_ = client;
  t->remoteAlg_ = std::move(remoteAlg);
  t->remoteFp_ = std::move(remoteFingerprint);
  t->handshakeTimeout_ = handshakeTimeout;
  if (Error e = t->init(); !e.ok()) return e;
  return t;
}

Error DtlsTransport::init() {
  auto cert = processCertificate();
  if (!cert.ok()) return cert.error();
  // Only a probe: our own certificate is at hand, and an empty result means the algorithm is
  // unknown. Found here, it fails the creation instead of a later handshake.
  if (certificateFingerprint((*cert)->cert, remoteAlg_).empty())
    return Error::make("DTLS: nepoznat algoritam otiska " + remoteAlg_);

  ctx_ = SSL_CTX_new(DTLS_method());
  if (!ctx_) return Error::make("DTLS: SSL_CTX nije stvoren");
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx_, (*cert)->cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, (*cert)->key) != 1)
    return Error::make("DTLS: certifikat nije prihvaćen: " + sslErrors());
  // The second flag makes the server side refuse a client that sends no certificate, for which
  // there would be nothing to compare.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     reinterpret_cast<SSL_verify_cb>(&DtlsTransport::verify));
  SSL_CTX_set_cipher_list(ctx_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(ctx_, 1);

  ssl_ = SSL_new(ctx_);
  if (!ssl_) return Error::make("DTLS: SSL nije stvoren");
  SSL_set_app_data(ssl_, this);
  rbio_ = BIO_new(BIO_s_mem());
  // An empty memory BIO now reports "try again" instead of end of file, so running out of packets
  // shows up as SSL_ERROR_WANT_READ and not as a failure.
  BIO_set_mem_eof_return(rbio_, -1);
  BIO* wbio = BIO_new(iceBioMethod(&DtlsTransport::bioWrite, &DtlsTransport::bioCtrl));
  BIO_set_data(wbio, this);
  // The SSL takes over both BIOs; rbio_ stays only as a borrowed pointer for feeding in packets.
  SSL_set_bio(ssl_, rbio_, wbio);
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl_, kMtu);
  SSL_set_mtu(ssl_, kMtu);
  if (client_)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
  // The server answers a ClientHello whenever it comes; the client starts
  // once ICE has a pair.
  started_ = !client_;

  // Registered last, since the callbacks use ssl_ and rbio_.
  lower_->setCallbacks({
      [this](std::string_view p) { onIcePacket(p); },
      [this](IceState s) { onIceState(s); },
  });
  return {};
}

DtlsTransport::~DtlsTransport() {
  // Timers and the lower transport are stopped before ssl_ is freed, as their callbacks use it.
  close();
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
  if (ctx_) SSL_CTX_free(ctx_);
}

void DtlsTransport::setCallbacks(Callbacks cb) {
  onData_.set(std::move(cb.onData));
  onState_.set(std::move(cb.onState));
  onIceState_.set(std::move(cb.onIceState));
}

DtlsState DtlsTransport::state() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

int DtlsTransport::bioWrite(BIO* b, const char* data, int len) {
  auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
  if (len > 0) t->lower_->send(std::string_view(data, static_cast<size_t>(len)));
  // The full length is reported even when the datagram could not be sent, so to OpenSSL it looks
  // like a packet lost on the way. This runs inside OpenSSL calls made under mu_, so the lower
  // send() must not call back into this object.
  return len;
}

long DtlsTransport::bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // OpenSSL flushes after writing a flight and needs a positive answer to go on.
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

// OpenSSL's own verdict, the first argument, is ignored: a self-signed certificate fails the chain
// check, and the fingerprint decides instead. Returning 0 aborts the handshake, and mismatch_ lets
// pumpLocked() give the precise reason.
int DtlsTransport::verify(int, void* storeCtx) {
  auto* store = static_cast<X509_STORE_CTX*>(storeCtx);
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* t = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
  if (X509_STORE_CTX_get_error_depth(store) != 0)
    return 1;  // only the peer's own certificate counts
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (certificateFingerprint(cert, t->remoteAlg_) != t->remoteFp_) {
    t->mismatch_ = true;
    return 0;
  }
  // Clears the chain error, so that the session's verify result does not keep it.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

void DtlsTransport::setStateLocked(DtlsState s, const std::string& why, Upcalls& up) {
  // Repeating the current state adds no entry, so each change is reported once.
  if (state_ == s) return;
  state_ = s;
  up.states.emplace_back(s, why);
  if (s != DtlsState::Connecting && handshakeTimer_ != 0) {
    timers_.cancel(handshakeTimer_);
    handshakeTimer_ = 0;
  }
}

void DtlsTransport::armTimerLocked() {
  if (retransmitTimer_ != 0) {
    timers_.cancel(retransmitTimer_);
    retransmitTimer_ = 0;
  }
  timeval tv{};
  // The timer runs only during the handshake and only while OpenSSL waits for an answer. A timeout
  // of 1 s and 250000 µs arms it for 1.25 s.
  if (closed_ || state_ != DtlsState::Connecting || DTLSv1_get_timeout(ssl_, &tv) != 1) return;
  retransmitTimer_ =
      timers_.after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec),
                    [this] { onRetransmitTimer(); });
}

// Needs mu_ held. One call can go from New through Connecting to Connected and on to reading,
// since the packet that ends the handshake may be followed by data.
void DtlsTransport::pumpLocked(Upcalls& up) {
  if (state_ == DtlsState::Failed || state_ == DtlsState::Closed || closed_) return;
  if (state_ == DtlsState::New) {
    setStateLocked(DtlsState::Connecting, "", up);
    handshakeTimer_ = timers_.after(handshakeTimeout_, [this] { onHandshakeTimer(); });
  }
  if (state_ == DtlsState::Connecting) {
    // SSL_get_error() also looks at the thread's error queue, where a leftover entry would turn a
    // plain "want read" into a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      // verify() checked the certificate during the handshake; check again.
      X509* peer = SSL_get1_peer_certificate(ssl_);
      std::string fp = peer ? certificateFingerprint(peer, remoteAlg_) : std::string();
      if (peer) X509_free(peer);
      if (fp.empty() || fp != remoteFp_) {
        setStateLocked(DtlsState::Failed, kFingerprintMismatch, up);
        armTimerLocked();
        return;
      }
      setStateLocked(DtlsState::Connected, "", up);
    } else {
      int err = SSL_get_error(ssl_, r);
      // Wanting to read is the normal outcome after a flight is sent: the state stays Connecting
      // and the retransmit timer is set.
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        std::string why = mismatch_ ? kFingerprintMismatch : kHandshakeFailed + sslErrors();
        setStateLocked(DtlsState::Failed, why, up);
      }
      armTimerLocked();
      return;
    }
    // No longer Connecting, so this only cancels the retransmit timer.
    armTimerLocked();
  }
  // Connected: every record that is there.
  char buf[1 << 16];
  for (;;) {
    ERR_clear_error();
    // A record holds at most 16 KiB of plaintext, so the 64 KiB buffer takes it whole and each
    // entry in up.data is one record.
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      up.data.emplace_back(buf, static_cast<size_t>(n));
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    if (err == SSL_ERROR_ZERO_RETURN) {
      setStateLocked(DtlsState::Closed, "DTLS: druga strana je zatvorila vezu", up);
    } else {
      setStateLocked(DtlsState::Failed, "DTLS: greška pri čitanju: " + sslErrors(), up);
    }
    break;
  }
}

// Called before mu_ is taken, so the handler slots are never touched under that lock.
DtlsTransport::Upcalls DtlsTransport::upcalls() {
  Upcalls up;
  up.onData = onData_.get();
  up.onState = onState_.get();
  up.onIceState = onIceState_.get();
  return up;
}

void DtlsTransport::deliver(Upcalls& up) {
  // The path's state first, then ours: Connected must reach the layer above
  // before its first data.
  if (up.iceChanged && up.onIceState) (*up.onIceState)(up.ice);
  for (auto& [s, why] : up.states) {
    if (up.onState) (*up.onState)(s, why);
  }
  for (auto& d : up.data) {
    if (up.onData) (*up.onData)(d);
  }
}

void DtlsTransport::onIcePacket(std::string_view p) {
  if (p.empty()) return;
  auto first = static_cast<unsigned char>(p[0]);
  if (first < 20 || first > 63) return;  // not DTLS (RFC 7983); STUN is libnice's
  Upcalls up = upcalls();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    if (!started_) {
      // A client may get packets before its path is reported connected. Up to 64 are kept for
      // onIceState(); further ones are dropped, as the network might do.
      if (early_.size() < 64) early_.emplace_back(p);
      return;
    }
    // The memory BIO keeps no datagram boundaries, so each packet is pumped through before the
    // next is written.
    BIO_write(rbio_, p.data(), static_cast<int>(p.size()));
    pumpLocked(up);
  }
  deliver(up);
}

void DtlsTransport::onIceState(IceState s) {
  Upcalls up = upcalls();
  up.iceChanged = true;
  up.ice = s;
  if (s == IceState::Connected) {
    std::lock_guard<std::mutex> lk(mu_);
    // started_ makes this happen once: a path that drops and reconnects carries on with the same
    // session.
    if (!closed_ && !started_) {
      started_ = true;
      pumpLocked(up);  // ClientHello
      while (!early_.empty()) {
        BIO_write(rbio_, early_.front().data(), static_cast<int>(early_.front().size()));
        early_.pop_front();
        pumpLocked(up);
      }
    }
  }
  deliver(up);
}

bool DtlsTransport::send(std::string_view data) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || state_ != DtlsState::Connected) return false;
  ERR_clear_error();
  // DTLS does not split a message over records, so one above 16 KiB is refused and gives false.
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  return n == static_cast<int>(data.size());
}

void DtlsTransport::onRetransmitTimer() {
  Upcalls up = upcalls();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // This timer has already fired; a zero id keeps armTimerLocked() from cancelling it.
    retransmitTimer_ = 0;
    // The state may have changed while the callback waited for mu_.
    if (closed_ || state_ != DtlsState::Connecting) return;
    ERR_clear_error();
    // Early by OpenSSL's own clock, this does nothing and the timer is set
    // again for the rest.
    if (DTLSv1_handle_timeout(ssl_) < 0)
      setStateLocked(DtlsState::Failed, kHandshakeFailed + sslErrors(), up);
    armTimerLocked();
  }
  deliver(up);
}

void DtlsTransport::onHandshakeTimer() {
  Upcalls up = upcalls();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Cleared first, or setStateLocked() would cancel the timer whose callback is running.
    handshakeTimer_ = 0;
    if (closed_ || state_ != DtlsState::Connecting) return;
    setStateLocked(DtlsState::Failed, "DTLS: rukovanje nije završilo na vrijeme", up);
    armTimerLocked();
  }
  deliver(up);
}

void DtlsTransport::close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    if (state_ == DtlsState::Connected) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // close_notify
    }
    closed_ = true;
    // Set directly, not through setStateLocked(), so a local close is not reported to onState.
    state_ = DtlsState::Closed;
    early_.clear();
  }
  // Waits for a timer callback under way; on the timer thread itself (a
  // callback closes), the thread ends after it on its own.
  timers_.stop();
  // Like the timer stop, this runs without mu_, which a callback under way may need in order to
  // finish.
  lower_->close();
}

}  // namespace zevrin::webrtc
