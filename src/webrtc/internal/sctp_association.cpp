// SCTP over DTLS on the process's usrsctp stack (sctp_stack.h).
//
// Threads and locks. Each association has one worker thread that hands the
// stack's outgoing packets to the layer below, feeds incoming packets to the
// stack, reads messages and notifications and refills the stack's send
// buffer. The usrsctp callbacks (packet output from any thread, including
// usrsctp's timer thread, and the socket upcall) and the layer below only
// push work onto the worker's queue; they never take the association lock
// and never call out. Calls into the socket (send, socket options, close)
// are made with the association lock held; the order is association lock,
// then usrsctp's own locks, then the registry and queue locks. Events for the
// user are posted to the event queue, which only enqueues.
#include "webrtc/internal/sctp_association.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/blocking_queue.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/thread.h"
#include "webrtc/internal/sctp_stack.h"

namespace zevrin::webrtc {

namespace {

// Path MTU given to the stack (discovery off). usrsctp adds its common
// header and padding on top, so SCTP packets are at most 1200 bytes.
constexpr uint32_t kPathMtu = 1191;
// Socket buffers; both hold several messages of the largest size (256 KiB).
// What the send buffer holds counts in the channels' buffered amounts.
constexpr int kSendBuffer = 1 << 20;
constexpr int kRecvBuffer = 1 << 20;
constexpr uint16_t kStreams = 1024;
// Channels that the peer may hold open at once. A console opens three (ctrl,
// screen and file); sixteen leave room for one that opens a few more or
// opens a channel anew while the old one is still closing, and keep what a
// peer that opens channels without end can make us hold to a few kilobytes.
constexpr size_t kMaxOpenChannels = 16;
// The longest label (and protocol) of a channel that we accept. Ours are a
// few bytes; the protocol allows 65,535, which each open channel would hold.
constexpr size_t kMaxLabelBytes = 1024;
constexpr size_t kRecvChunk = 64 * 1024;
constexpr int kMaxResetRetries = 5;

// usrsctp's socket option that reports how many bytes of the association's
// messages its send buffer holds (sent and not yet acknowledged, or not yet
// sent; with the 16-byte header of each chunk once a message is cut into
// chunks, so that what is in flight counts a little high until the peer
// acknowledges it), and its record; usrsctp's own header exports neither.
constexpr int kSctpGetSndbufUse = 0x00001101;
struct SctpSockstat {
  sctp_assoc_t ss_assoc_id;
  uint32_t ss_total_sndbuf;
  uint32_t ss_total_recv_buf;
};

Error errNotOpen() {
  static const Error e = Error::make("kanal nije otvoren");
  return e;
}

std::string errnoText(int e) {
  return std::strerror(e);
}

class SctpCore final : public ChannelTransport,
                       public SctpStackEndpoint,
                       public std::enable_shared_from_this<SctpCore> {
 public:
  SctpCore(uint16_t localPort, uint16_t remotePort, size_t maxMessage,
           SctpAssociation::Callbacks cb, EventQueue& events)
      : localPort_(localPort),
        remotePort_(remotePort),
        maxMessage_(maxMessage),
        cb_(std::move(cb)),
        events_(events) {}

  ~SctpCore() override { close(); }

  Error init();
  Error start();
  void receiveFromBelow(std::string_view packet);
  void close();
  Result<std::shared_ptr<DataChannelImpl>> open(const dcep::OpenParams& params);
  size_t channelCount() {
    std::lock_guard<std::mutex> lk(mu_);
    return channels_.size();
  }

  Error sendMessage(DataChannelImpl& ch, std::string_view data, bool binary) override;
  void closeChannel(DataChannelImpl& ch) override;

  // From usrsctp callbacks, with the registry lock held.
  void packetOut(std::string_view packet) override {
    work_.push({Work::Outbound, std::string(packet)});
  }
  void socketEvent() override { work_.push({Work::Readable, {}}); }

 private:
  // What the worker does next, in the order it came.
  struct Work {
    enum Kind {
      Inbound,   // a packet from below, for the stack
      Outbound,  // a packet from the stack, for the layer below
      Readable,  // the socket has news
      Stop,      // close() was called
    } kind;
    std::string packet;
  };
  struct Outgoing {
    std::shared_ptr<DataChannelImpl> ch;
    uint16_t stream = 0;
    uint32_t ppid = 0;
    bool counted = false;  // part of the channel's buffered amount
    bool unordered = false;
    uint16_t prPolicy = SCTP_PR_SCTP_NONE;
    uint32_t prValue = 0;
    std::string data;
    size_t offset = 0;
  };
  struct Partial {
    std::string data;
    bool tooLarge = false;
  };
  // Bytes handed to usrsctp, in the order it took them.
  struct Handed {
    std::shared_ptr<DataChannelImpl> ch;
    uint64_t bytes = 0;
    bool counted = false;  // part of the channel's buffered amount
  };

  void run();
  void teardown();
  void receiveAll();
  void onData(uint16_t stream, uint32_t ppid, std::string data);
  void onControl(uint16_t stream, std::string_view msg);
  void refuseLocked(uint16_t stream, const std::string& why);
  void onNotification(const std::string& raw);
  void onStreamReset(const sctp_stream_reset_event& ev, size_t len);
  static void applyParams(Outgoing& m, const dcep::OpenParams& p);
  ssize_t sendRaw(const Outgoing& m, const char* p, size_t n);
  void queueControlLocked(const std::shared_ptr<DataChannelImpl>& ch, std::string msg);
  void flushLocked();
  void handedLocked(const std::shared_ptr<DataChannelImpl>& ch, uint64_t n, bool counted);
  void settleLocked();
  void releaseLocked(uint64_t n);
  void requestResetLocked(DataChannelImpl& ch);
  void sendResetsLocked();
  void finishIfClosedLocked(const std::shared_ptr<DataChannelImpl>& ch);
  void endLocked();

  const uint16_t localPort_, remotePort_;
  const size_t maxMessage_;
  const SctpAssociation::Callbacks cb_;
  EventQueue& events_;

  uintptr_t address_ = 0;  // the association's AF_CONN address
  bool stackHeld_ = false;
  bool registered_ = false;

  // Guarded by mu_.
  std::mutex mu_;
  struct socket* sock_ = nullptr;
  bool started_ = false;
  bool up_ = false;
  bool ended_ = false;   // the association is over (peer, failure or close)
  bool closed_ = false;  // close() was called
  bool tornDown_ = false;
  std::map<uint16_t, std::shared_ptr<DataChannelImpl>> channels_;
  std::deque<Outgoing> sendQueue_;
  std::set<uint16_t> resetPending_;
  bool loggedSendError_ = false;
  bool loggedPpid_ = false;
  bool loggedRefused_ = false;
  // What usrsctp holds of the channels' messages. It frees its send buffer
  // as the peer acknowledges, mostly in the order it took the bytes; what
  // it frees is taken off the channels' buffered amounts in that order.
  std::deque<Handed> handed_;
  uint64_t handedBytes_ = 0;
  bool stackCounted_ = true;  // usrsctp tells how much it holds

  // The worker's; closed by the tear-down, once the socket and the address
  // are gone.
  BlockingQueue<Work> work_;
  Thread worker_;

  // Worker only.
  std::vector<char> recvBuf_;
  std::map<uint16_t, Partial> partial_;
  std::string note_;
};

template <class T>
int setOpt(struct socket* so, int level, int name, const T& v) {
  return usrsctp_setsockopt(so, level, name, &v, sizeof v);
}

Error SctpCore::init() {
  acquireSctpStack();
  stackHeld_ = true;
  address_ = registerSctpEndpoint(*this);
  registered_ = true;
  recvBuf_.resize(kRecvChunk);

  std::lock_guard<std::mutex> lk(mu_);
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock_) return Error::make("SCTP utičnica: " + errnoText(errno));
  usrsctp_set_upcall(sock_, sctpSocketUpcall, reinterpret_cast<void*>(address_));
  if (usrsctp_set_non_blocking(sock_, 1) < 0) {
    return Error::make("SCTP utičnica bez blokiranja: " + errnoText(errno));
  }

  auto fail = [](const char* what) {
    return Error::make(sprintf("SCTP %s: %s", what, std::strerror(errno)));
  };
  struct linger lin {};
  lin.l_onoff = 1;  // close aborts at once
  lin.l_linger = 0;
  if (setOpt(sock_, SOL_SOCKET, SO_LINGER, lin) < 0) return fail("SO_LINGER");
  if (setOpt(sock_, SOL_SOCKET, SO_SNDBUF, kSendBuffer) < 0) return fail("SO_SNDBUF");
  if (setOpt(sock_, SOL_SOCKET, SO_RCVBUF, kRecvBuffer) < 0) return fail("SO_RCVBUF");

  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  if (setOpt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) < 0) {
    return fail("SCTP_ENABLE_STREAM_RESET");
  }
  int on = 1;
  if (setOpt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) < 0) return fail("SCTP_RECVRCVINFO");
  if (setOpt(sock_, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on) < 0) return fail("SCTP_EXPLICIT_EOR");
  if (setOpt(sock_, IPPROTO_SCTP, SCTP_NODELAY, on) < 0) return fail("SCTP_NODELAY");

  sctp_paddrparams pp{};
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = kPathMtu;
  if (setOpt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp) < 0) {
    return fail("SCTP_PEER_ADDR_PARAMS");
  }

  sctp_initmsg im{};
  im.sinit_num_ostreams = kStreams;
  im.sinit_max_instreams = kStreams;
  if (setOpt(sock_, IPPROTO_SCTP, SCTP_INITMSG, im) < 0) return fail("SCTP_INITMSG");

  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                        SCTP_SEND_FAILED_EVENT, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (setOpt(sock_, IPPROTO_SCTP, SCTP_EVENT, ev) < 0) return fail("SCTP_EVENT");
  }

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(localPort_);
  local.sconn_addr = reinterpret_cast<void*>(address_);
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    return fail("bind");
  }
  return {};
}

Error SctpCore::start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || ended_ || !sock_) return errSctpClosed();
  if (started_) return Error::make("SCTP veza je već pokrenuta");
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remotePort_);
  remote.sconn_addr = reinterpret_cast<void*>(address_);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 &&
      errno != EINPROGRESS) {
    return Error::make("SCTP povezivanje: " + errnoText(errno));
  }
  started_ = true;
  // Packets held since before start() are fed in by the worker, after the
  // INIT. The worker holds the association until its loop is over: the
  // association can be destroyed on it only as the body's last act.
  worker_ = Thread([self = shared_from_this()] { self->run(); });
  return {};
}

void SctpCore::receiveFromBelow(std::string_view packet) {
  work_.push({Work::Inbound, std::string(packet)});
}

void SctpCore::close() {
  bool inlineTeardown = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closed_) {
      closed_ = true;
      if (!ended_) endLocked();
      sendQueue_.clear();
      resetPending_.clear();
    }
    inlineTeardown = !started_;
  }
  if (inlineTeardown) {
    teardown();
    return;
  }
  // Several callers may close at once; each returns once the worker is done.
  work_.push({Work::Stop, {}});
  worker_.join();
}

void SctpCore::teardown() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (tornDown_) return;
    tornDown_ = true;
    if (sock_) {
      usrsctp_close(sock_);  // sends ABORT through connOutput
      sock_ = nullptr;
    }
  }
  if (registered_) {
    unregisterSctpEndpoint(address_);
    registered_ = false;
  }
  // The ABORT that closing the socket queued goes down with whatever else
  // was on its way out; packets from below are dropped.
  work_.close();
  for (auto& w : work_.popAll()) {
    if (w.kind == Work::Outbound && cb_.sendDown) cb_.sendDown(w.packet);
  }
  if (stackHeld_) {
    stackHeld_ = false;
    releaseSctpStack();
  }
}

void SctpCore::run() {
  std::deque<Work> batch;
  for (;;) {
    work_.popAll(batch);
    bool stop = batch.empty(), input = false, readable = false;
    for (const auto& w : batch) stop = stop || w.kind == Work::Stop;
    // What the stack sent goes down in order; once close() was called,
    // nothing more goes into the stack.
    for (auto& w : batch) {
      if (w.kind == Work::Outbound) {
        if (cb_.sendDown) cb_.sendDown(w.packet);
      } else if (w.kind == Work::Inbound && !stop) {
        usrsctp_conninput(reinterpret_cast<void*>(address_), w.packet.data(), w.packet.size(), 0);
        input = true;
      } else if (w.kind == Work::Readable) {
        readable = true;
      }
    }
    if (stop) break;
    if (input || readable) {
      receiveAll();
      std::lock_guard<std::mutex> lk(mu_);
      settleLocked();  // acknowledged bytes leave the buffered amounts
      flushLocked();
    }
  }
  teardown();
}

void SctpCore::receiveAll() {
  for (;;) {
    sctp_rcvinfo info{};
    socklen_t infoLen = sizeof info;
    unsigned int infoType = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromLen = sizeof from;
    ssize_t n =
        usrsctp_recvv(sock_, recvBuf_.data(), recvBuf_.size(), reinterpret_cast<sockaddr*>(&from),
                      &fromLen, &info, &infoLen, &infoType, &flags);
    if (n <= 0) return;  // nothing more for now, or the association is gone
    if (flags & MSG_NOTIFICATION) {
      note_.append(recvBuf_.data(), static_cast<size_t>(n));
      if (flags & MSG_EOR) {
        std::lock_guard<std::mutex> lk(mu_);
        onNotification(note_);
        note_.clear();
      }
      continue;
    }
    uint16_t sid = infoType == SCTP_RECVV_RCVINFO ? info.rcv_sid : 0;
    uint32_t ppid = ntohl(info.rcv_ppid);
    Partial& part = partial_[sid];
    if (!part.tooLarge) {
      if (part.data.size() + static_cast<size_t>(n) > maxMessage_ + 1) {
        // Larger than we announced: dropped whole.
        part.tooLarge = true;
        part.data.clear();
        part.data.shrink_to_fit();
      } else {
        part.data.append(recvBuf_.data(), static_cast<size_t>(n));
      }
    }
    if (!(flags & MSG_EOR)) continue;
    bool tooLarge = part.tooLarge;
    std::string msg = std::move(part.data);
    partial_.erase(sid);
    if (tooLarge) {
      logf("SCTP: poruka na toku %u veća od %zu B odbačena", sid, maxMessage_);
      continue;
    }
    std::lock_guard<std::mutex> lk(mu_);
    onData(sid, ppid, std::move(msg));
  }
}

void SctpCore::onData(uint16_t stream, uint32_t ppid, std::string data) {
  if (closed_ || ended_) return;
  if (ppid == dcep::kPpidControl) {
    onControl(stream, data);
    return;
  }
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  auto ch = it->second;
  if (ch->readyState() == ChannelState::Closed) return;
  bool binary = false;
  switch (ppid) {
    case dcep::kPpidString:
      break;
    case dcep::kPpidBinary:
      binary = true;
      break;
    case dcep::kPpidStringEmpty:
      data.clear();
      break;
    case dcep::kPpidBinaryEmpty:
      data.clear();
      binary = true;
      break;
    default:
      if (!loggedPpid_) {
        loggedPpid_ = true;
        logf("SCTP: nepoznat PPID %u na toku %u, poruka odbačena", ppid, stream);
      }
      return;
  }
  events_.post([ch, d = std::move(data), binary] { ch->fireMessage(d, binary); });
}

void SctpCore::onControl(uint16_t stream, std::string_view msg) {
  if (msg.empty()) return;
  uint8_t type = static_cast<uint8_t>(msg[0]);
  if (type == dcep::kOpen) {
    auto p = dcep::parseOpen(msg);
    if (!p.ok()) {
      logf("SCTP: neispravan DATA_CHANNEL_OPEN na toku %u: %s", stream, p.error().text().c_str());
      return;
    }
    if (channels_.count(stream)) {
      logf("SCTP: DATA_CHANNEL_OPEN na zauzetom toku %u odbačen", stream);
      return;
    }
    if (p->label.size() > kMaxLabelBytes || p->protocol.size() > kMaxLabelBytes) {
      refuseLocked(stream, sprintf("oznaka ili protokol dulji od %zu B", kMaxLabelBytes));
      return;
    }
    if (channels_.size() >= kMaxOpenChannels) {
      refuseLocked(stream, sprintf("već je otvoreno %zu kanala", channels_.size()));
      return;
    }
    auto ch = std::make_shared<DataChannelImpl>(weak_from_this(), stream, std::move(*p),
                                                ChannelState::Open);
    channels_[stream] = ch;
    queueControlLocked(ch, dcep::buildAck());
    events_.post([fn = cb_.onChannel, ch] {
      if (fn) fn(ch);
    });
    events_.post([ch] { ch->fireOpen(); });
    flushLocked();
  } else if (type == dcep::kAck) {
    auto it = channels_.find(stream);
    if (it == channels_.end() || it->second->readyState() != ChannelState::Connecting) return;
    auto ch = it->second;
    ch->setState(ChannelState::Open);
    events_.post([ch] { ch->fireOpen(); });
  } else {
    logf("SCTP: nepoznata DCEP poruka 0x%02x na toku %u", type, stream);
  }
}

// A channel that we do not take: no ACK, and our side of its stream is
// reset at once, which the peer sees as the channel closing.
void SctpCore::refuseLocked(uint16_t stream, const std::string& why) {
  if (!loggedRefused_) {
    loggedRefused_ = true;
    logf("SCTP: kanal na toku %u odbijen (%s); daljnja odbijanja se ne bilježe", stream,
         why.c_str());
  }
  resetPending_.insert(stream);
  sendResetsLocked();
}

void SctpCore::onNotification(const std::string& raw) {
  if (closed_ || ended_) return;
  // Copied to aligned storage: the structures hold 32-bit fields.
  std::vector<uint64_t> buf(raw.size() / sizeof(uint64_t) + 1);
  std::memcpy(buf.data(), raw.data(), raw.size());
  const auto* n = reinterpret_cast<const sctp_notification*>(buf.data());
  if (raw.size() < sizeof(n->sn_header)) return;
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (raw.size() < sizeof(sctp_assoc_change)) return;
      switch (n->sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          up_ = true;
          sendResetsLocked();
          flushLocked();
          break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
          endLocked();
          break;
        default:
          break;
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      endLocked();
      break;
    case SCTP_STREAM_RESET_EVENT:
      onStreamReset(n->sn_strreset_event, raw.size());
      break;
    case SCTP_SENDER_DRY_EVENT:
      flushLocked();
      break;
    default:
      break;
  }
}

void SctpCore::onStreamReset(const sctp_stream_reset_event& ev, size_t len) {
  size_t head = offsetof(sctp_stream_reset_event, strreset_stream_list);
  if (len < head) return;
  len = std::min<size_t>(len, ev.strreset_length);
  size_t count = len > head ? (len - head) / sizeof(uint16_t) : 0;
  uint16_t flags = ev.strreset_flags;
  for (size_t i = 0; i < count; i++) {
    uint16_t sid = ev.strreset_stream_list[i];
    auto it = channels_.find(sid);
    if (it == channels_.end()) continue;
    auto ch = it->second;
    auto& c = ch->closing;
    if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
      if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
        c.resetSent = false;
        if (++c.retries <= kMaxResetRetries) {
          resetPending_.insert(sid);
        } else {
          c.outDone = true;  // give up: the peer will not reset it
        }
      }
    } else {
      if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        c.inDone = true;
        if (ch->readyState() == ChannelState::Open ||
            ch->readyState() == ChannelState::Connecting) {
          ch->setState(ChannelState::Closing);
        }
        requestResetLocked(*ch);
      }
      if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) c.outDone = true;
    }
    finishIfClosedLocked(ch);
  }
  sendResetsLocked();
}

void SctpCore::applyParams(Outgoing& m, const dcep::OpenParams& p) {
  m.unordered = !p.ordered;
  switch (p.reliability) {
    case dcep::Reliability::Reliable:
      m.prPolicy = SCTP_PR_SCTP_NONE;
      break;
    case dcep::Reliability::Rexmit:
      m.prPolicy = SCTP_PR_SCTP_RTX;
      break;
    case dcep::Reliability::Timed:
      m.prPolicy = SCTP_PR_SCTP_TTL;
      break;
  }
  m.prValue = p.reliabilityParam;
}

ssize_t SctpCore::sendRaw(const Outgoing& m, const char* p, size_t n) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = m.stream;
  spa.sendv_sndinfo.snd_ppid = htonl(m.ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (m.unordered ? SCTP_UNORDERED : 0);
  if (m.prPolicy != SCTP_PR_SCTP_NONE) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = m.prPolicy;
    spa.sendv_prinfo.pr_value = m.prValue;
  }
  return usrsctp_sendv(sock_, p, n, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
}

void SctpCore::queueControlLocked(const std::shared_ptr<DataChannelImpl>& ch, std::string msg) {
  Outgoing m;
  m.ch = ch;
  m.stream = ch->stream();
  m.ppid = dcep::kPpidControl;
  m.data = std::move(msg);
  ch->closing.queued++;
  sendQueue_.push_back(std::move(m));
}

Error SctpCore::sendMessage(DataChannelImpl& ch, std::string_view data, bool binary) {
  if (data.size() > maxMessage_) {
    return Error::make(
        sprintf("poruka je prevelika (%zu B, najviše %zu B)", data.size(), maxMessage_));
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || ended_) return errSctpClosed();
  if (ch.readyState() != ChannelState::Open) return errNotOpen();
  Outgoing m;
  m.stream = ch.stream();
  applyParams(m, ch.params());
  if (data.empty()) {
    // An empty message travels as one byte under its own PPID.
    m.ppid = binary ? dcep::kPpidBinaryEmpty : dcep::kPpidStringEmpty;
    data = std::string_view("\0", 1);
  } else {
    m.ppid = binary ? dcep::kPpidBinary : dcep::kPpidString;
    m.counted = true;
  }
  size_t taken = 0;
  m.ch = ch.shared_from_this();
  if (sendQueue_.empty() && up_) {
    // Nothing waits before it: hand it to the stack straight away and keep
    // only what does not fit.
    ssize_t r = sendRaw(m, data.data(), data.size());
    if (r < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN) {
        return Error::make("SCTP slanje: " + errnoText(errno));
      }
    } else {
      taken = static_cast<size_t>(r);
    }
    if (m.counted) ch.addBuffered(taken);
    handedLocked(m.ch, taken, m.counted);
    if (taken == data.size()) return {};
  }
  m.data.assign(data.substr(taken));
  if (m.counted) ch.addBuffered(m.data.size());
  ch.closing.queued++;
  sendQueue_.push_back(std::move(m));
  if (taken == 0) flushLocked();
  return {};
}

void SctpCore::flushLocked() {
  while (!sendQueue_.empty() && up_ && !closed_ && !ended_) {
    Outgoing& m = sendQueue_.front();
    size_t rest = m.data.size() - m.offset;
    ssize_t r = sendRaw(m, m.data.data() + m.offset, rest);
    size_t n = 0;
    if (r < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) break;
      if (!loggedSendError_) {
        loggedSendError_ = true;
        logf("SCTP: slanje na toku %u nije uspjelo: %s", m.stream, std::strerror(errno));
      }
      n = rest;  // dropped
      if (m.counted && m.ch->takeBuffered(n)) {
        events_.post([ch = m.ch] { ch->fireBufferedAmountLow(); });
      }
    } else {
      n = static_cast<size_t>(r);
      handedLocked(m.ch, n, m.counted);
    }
    m.offset += n;
    if (m.offset < m.data.size()) break;  // the send buffer is full
    auto ch = std::move(m.ch);
    sendQueue_.pop_front();
    if (ch && --ch->closing.queued == 0 && ch->closing.resetWanted) requestResetLocked(*ch);
  }
  sendResetsLocked();
}

void SctpCore::handedLocked(const std::shared_ptr<DataChannelImpl>& ch, uint64_t n, bool counted) {
  if (n == 0) return;
  if (!stackCounted_) {
    // Without usrsctp's count, a byte handed over counts as gone.
    if (counted && ch->takeBuffered(n)) events_.post([ch] { ch->fireBufferedAmountLow(); });
    return;
  }
  if (!handed_.empty() && handed_.back().ch == ch && handed_.back().counted == counted) {
    handed_.back().bytes += n;
  } else {
    handed_.push_back({ch, n, counted});
  }
  handedBytes_ += n;
}

void SctpCore::settleLocked() {
  if (handed_.empty() || !sock_) return;
  SctpSockstat st{};
  st.ss_assoc_id = SCTP_ALL_ASSOC;
  socklen_t len = sizeof st;
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, kSctpGetSndbufUse, &st, &len) < 0) {
    if (errno == ENOTCONN) return;  // not up yet, or over
    stackCounted_ = false;
    logf(
        "SCTP: usrsctp ne javlja zauzeće međuspremnika za slanje (%s); na čekanju se broji "
        "samo red kanala",
        std::strerror(errno));
    releaseLocked(handedBytes_);
    return;
  }
  if (st.ss_total_sndbuf < handedBytes_) releaseLocked(handedBytes_ - st.ss_total_sndbuf);
}

void SctpCore::releaseLocked(uint64_t n) {
  while (n > 0 && !handed_.empty()) {
    Handed& h = handed_.front();
    uint64_t k = std::min(n, h.bytes);
    if (h.counted && h.ch->takeBuffered(k)) {
      events_.post([ch = h.ch] { ch->fireBufferedAmountLow(); });
    }
    h.bytes -= k;
    handedBytes_ -= k;
    n -= k;
    if (h.bytes == 0) handed_.pop_front();
  }
}

void SctpCore::requestResetLocked(DataChannelImpl& ch) {
  auto& c = ch.closing;
  c.resetWanted = true;
  if (c.queued > 0 || c.resetSent || c.outDone) return;
  resetPending_.insert(ch.stream());
}

void SctpCore::sendResetsLocked() {
  if (resetPending_.empty() || !up_ || closed_ || ended_ || !sock_) return;
  size_t count = resetPending_.size();
  size_t bytes = offsetof(sctp_reset_streams, srs_stream_list) + count * sizeof(uint16_t);
  std::vector<uint32_t> buf(bytes / sizeof(uint32_t) + 1);
  auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = static_cast<uint16_t>(count);
  size_t i = 0;
  for (uint16_t sid : resetPending_) srs->srs_stream_list[i++] = sid;
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs,
                         static_cast<socklen_t>(bytes)) == 0) {
    for (uint16_t sid : resetPending_) {
      auto it = channels_.find(sid);
      if (it != channels_.end()) it->second->closing.resetSent = true;
    }
    resetPending_.clear();
    return;
  }
  if (errno == EALREADY || errno == EBUSY || errno == EAGAIN) return;  // after the current one
  logf("SCTP: zatvaranje toka nije uspjelo: %s", std::strerror(errno));
  auto pending = std::move(resetPending_);
  resetPending_.clear();
  for (uint16_t sid : pending) {
    auto it = channels_.find(sid);
    if (it == channels_.end()) continue;
    auto ch = it->second;
    ch->closing.outDone = true;
    finishIfClosedLocked(ch);
  }
}

void SctpCore::finishIfClosedLocked(const std::shared_ptr<DataChannelImpl>& ch) {
  if (!ch->closing.inDone || !ch->closing.outDone) return;
  if (ch->readyState() == ChannelState::Closed) return;
  ch->setState(ChannelState::Closed);
  auto it = channels_.find(ch->stream());
  if (it != channels_.end() && it->second == ch) channels_.erase(it);
  events_.post([ch] { ch->fireClose(); });
}

void SctpCore::endLocked() {
  if (ended_) return;
  ended_ = true;
  handed_.clear();  // the channels are closed: what they had queued is gone
  handedBytes_ = 0;
  for (auto& [sid, ch] : channels_) {
    if (ch->readyState() == ChannelState::Closed) continue;
    ch->setState(ChannelState::Closed);
    events_.post([ch = ch] { ch->fireClose(); });
  }
  channels_.clear();
  events_.post([fn = cb_.onClosed] {
    if (fn) fn();
  });
}

Result<std::shared_ptr<DataChannelImpl>> SctpCore::open(const dcep::OpenParams& params) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || ended_) return errSctpClosed();
  if (!up_) return Error::make("SCTP veza još nije uspostavljena");
  uint16_t sid = 0;
  while (sid < kStreams && channels_.count(sid)) sid++;
  if (sid == kStreams) return Error::make("nema slobodnog SCTP toka");
  auto ch =
      std::make_shared<DataChannelImpl>(weak_from_this(), sid, params, ChannelState::Connecting);
  channels_[sid] = ch;
  queueControlLocked(ch, dcep::buildOpen(params));
  flushLocked();
  return ch;
}

void SctpCore::closeChannel(DataChannelImpl& ch) {
  std::lock_guard<std::mutex> lk(mu_);
  auto s = ch.readyState();
  if (s == ChannelState::Closing || s == ChannelState::Closed) return;
  if (closed_ || ended_) return;  // endLocked closed it already
  ch.setState(ChannelState::Closing);
  requestResetLocked(ch);
  sendResetsLocked();
}

class SctpAssociationImpl final : public SctpAssociation {
 public:
  explicit SctpAssociationImpl(std::shared_ptr<SctpCore> core) : core_(std::move(core)) {}
  ~SctpAssociationImpl() override { core_->close(); }
  Error start() override { return core_->start(); }
  void receiveFromBelow(std::string_view packet) override { core_->receiveFromBelow(packet); }
  void close() override { core_->close(); }
  SctpCore& core() { return *core_; }

 private:
  std::shared_ptr<SctpCore> core_;
};

}  // namespace

Result<std::unique_ptr<SctpAssociation>> newSctpAssociation(uint16_t localPort, uint16_t remotePort,
                                                            size_t maxMessageSize,
                                                            SctpAssociation::Callbacks cb,
                                                            EventQueue& events) {
  auto core =
      std::make_shared<SctpCore>(localPort, remotePort, maxMessageSize, std::move(cb), events);
  if (auto err = core->init(); !err.ok()) {
    core->close();
    return err;
  }
  return std::unique_ptr<SctpAssociation>(new SctpAssociationImpl(std::move(core)));
}

Result<std::shared_ptr<DataChannelImpl>> openSctpChannel(SctpAssociation& assoc,
                                                         const dcep::OpenParams& params) {
  auto* impl = dynamic_cast<SctpAssociationImpl*>(&assoc);
  if (!impl) return Error::make("nije SCTP veza ovog sloja");
  return impl->core().open(params);
}

size_t sctpChannelCount(SctpAssociation& assoc) {
  auto* impl = dynamic_cast<SctpAssociationImpl*>(&assoc);
  return impl ? impl->core().channelCount() : 0;
}

}  // namespace zevrin::webrtc
